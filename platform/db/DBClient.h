#pragma once
// A small in-memory dataset engine: client datasets that get their rows as a
// whole (a data packet or another dataset's data), fields bound by name,
// calculated fields, a record cursor and deletion.
//
// Rows are shared, never copied: assigning one dataset's data to another
// shares the received packet and the list of deleted rows, and deleting a
// row records its position in a small sorted list. Copying a list and
// deleting a few rows from the copy therefore costs O(deleted), not O(rows).

#include "platform/vcl/SysUtils.h"
#include "protocol/value.h"

#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>
#include <vector>

class EDatabaseError : public Exception {
public:
    using Exception::Exception;
};

// The message of an operation on a closed dataset.
QString ClosedDataSetMessage();

enum class TFieldType { ftInteger, ftString, ftFloat, ftDateTime, ftBlob };
enum class TFieldKind { fkData, fkCalculated };

class TClientDataSet;

class TField {
public:
    TField(TClientDataSet *dataSet, QString name, TFieldType type, int size, TFieldKind kind);

    const QString &FieldName() const { return m_name; }
    TFieldType DataType() const { return m_type; }
    int Size() const { return m_size; }
    TFieldKind FieldKind() const { return m_kind; }
    TClientDataSet *DataSet() const { return m_dataSet; }

    // Values of the dataset's active record (the current record, or the
    // record whose calculated fields are being computed).
    bool IsNull() const;
    QVariant Value() const;
    QString AsString() const;
    int AsInteger() const; // text is read by the integer rule; EConvertError otherwise
    double AsFloat() const;

    // Only while the dataset computes calculated fields.
    void SetAsString(const QString &value);

private:
    friend class TClientDataSet;
    TClientDataSet *m_dataSet;
    QString m_name;
    TFieldType m_type;
    // Designed text width in bytes (one per ASCII character, two per other
    // character); texts are kept whole, however long.
    int m_size;
    TFieldKind m_kind;
    int m_column = -1; // column of the bound packet, data fields only
    int m_calcSlot = -1;
};

class TClientDataSet : public QObject {
    Q_OBJECT
public:
    explicit TClientDataSet(QString name, QObject *parent = nullptr);
    ~TClientDataSet() override;

    const QString &Name() const { return m_name; }

    // Persistent fields, defined before the first open and kept for good.
    // A dataset without persistent fields takes its fields from each answer.
    TField *AddField(const QString &name, TFieldType type, int size = 0,
                     TFieldKind kind = TFieldKind::fkData);
    std::function<void(TClientDataSet &)> OnCalcFields;

    QString IndexName; // no index is ever built; rows keep the order received

    // Loading: close, clear the index name, assign the data, open.
    void Close();
    void Open(); // EDatabaseError when a persistent data field has no fitting column
    bool Active() const { return m_active; }
    void SetData(std::shared_ptr<const qv::protocol::Packet> packet);
    void SetData(const TClientDataSet &source); // the source's whole current data

    int RecordCount() const;
    int RecNo() const; // 1-based, 0 when empty
    bool Eof() const { return m_eof; }
    bool Bof() const { return m_bof; }
    bool IsEmpty() const { return RecordCount() == 0; }
    void First();
    void Next();
    void Prior();
    void Last();
    void MoveBy(int distance);
    void SetRecNo(int recNo);
    void Delete();

    const std::vector<std::unique_ptr<TField>> &Fields() const { return m_fields; }
    TField *FindField(const QString &name) const;
    TField *FieldByName(const QString &name) const; // EDatabaseError when absent

    // Value of a field at a 0-based record position, without moving the cursor.
    QVariant FieldValueAt(int record, const TField &field) const;

signals:
    void dataChanged();            // opened, closed, reloaded or a row deleted
    void currentChanged(int recNo);

private:
    friend class TField;
    void requireActive() const;
    int baseIndex(int record) const; // position in the packet of a 0-based record
    const qv::protocol::Value *cell(const TField &field) const;
    QVariant calcValue(const TField &field) const;
    void bindFields();
    void moveTo(int record);

    QString m_name;
    std::vector<std::unique_ptr<TField>> m_fields;
    bool m_persistent = false;
    int m_calcCount = 0;

    std::shared_ptr<const qv::protocol::Packet> m_packet;
    std::shared_ptr<const std::vector<int>> m_deleted; // sorted packet positions
    bool m_active = false;
    int m_record = 0; // 0-based cursor
    bool m_eof = true;
    bool m_bof = true;

    // The record whose values the fields give: -1 is the cursor's.
    mutable int m_activeBase = -1;
    mutable int m_calcBase = -1;
    mutable std::vector<QVariant> m_calcValues;
    mutable bool m_calculating = false;
};
