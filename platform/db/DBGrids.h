#pragma once
// A read-only data grid over a client dataset: record numbers in the
// indicator column pointing at the current row, striped rows, columns that
// fill the grid's width in proportion, fixed row height.

#include "platform/db/DBClient.h"

#include <QAbstractTableModel>
#include <QColor>
#include <QTableView>

struct TColumnEh {
    QString FieldName;
    QString Title;
    int WidthShare;
};

// One model per dataset; it reads only the rows the view asks for.
class TDataSetModel : public QAbstractTableModel {
    Q_OBJECT
public:
    TDataSetModel(TClientDataSet *dataSet, std::vector<TColumnEh> columns, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    QColor EvenRowColor{240, 251, 255};

private:
    void reset();
    TClientDataSet *m_dataSet;
    std::vector<TColumnEh> m_columns;
    std::vector<const TField *> m_fields; // bound when the dataset opens
    int m_rows = 0;
    int m_current = 0; // 1-based record number of the current row
};

class TDBGridEh : public QTableView {
    Q_OBJECT
public:
    TDBGridEh(TClientDataSet *dataSet, std::vector<TColumnEh> columns, QWidget *parent = nullptr);
    TDataSetModel *Model() const { return m_model; }

    // Widths in proportion to the shares, filling the given width exactly.
    static std::vector<int> ShareWidths(const std::vector<int> &shares, int width);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void fillWidth(); // the columns fill the width in their proportion
    TDataSetModel *m_model;
    std::vector<int> m_shares; // the columns' proportion of the width
    bool m_fitting = false;
};
