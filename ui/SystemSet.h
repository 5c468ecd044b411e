#pragma once
// The draw settings dialog: batch size, display speed and print title of the
// signed-in manager, read from the server when shown and saved in one call.

#include "platform/vcl/Forms.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

// A whole-number field: right-aligned, digits with an optional minus sign,
// no stepping. It holds the last whole number within the signed 32-bit range
// that its text showed; text that is not one (empty, a lone minus sign, an
// overflow) leaves the value as it was, and leaving the field shows the value
// again.
class TNumericEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit TNumericEdit(QWidget *parent = nullptr);

    double Value() const { return m_value; }
    void SetValue(int value);

protected:
    void focusOutEvent(QFocusEvent *event) override;

private:
    double m_value = 0;
};

// A fixed list without typing. Its text is the word of the entry last
// selected; selecting no entry (index -1) shows none but keeps the text.
class TListComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit TListComboBox(QWidget *parent = nullptr);

    QString Text() const { return m_text; }
    int ItemIndex() const { return currentIndex(); }
    void SetItemIndex(int index);

private:
    QString m_text;
};

class TSystemSetForm : public TForm {
    Q_OBJECT
public:
    TSystemSetForm();

    QPushButton *BitBtn1; // "确定"
    QPushButton *BitBtn2; // "取消"
    QGroupBox *GroupBox1;
    QLabel *Label1, *Label2, *Label3;
    QLineEdit *Edit1;          // print title
    TListComboBox *ComboBox1;  // display speed
    TNumericEdit *NumericEdit1; // batch size

    void FormCreate();
    void FormShow() override; // loads the stored settings
    // Key-down handlers with the key's code; Enter (13) moves on.
    void NumericEdit1KeyDown(int key);
    void ComboBox1KeyDown(int key);
    void Edit1KeyDown(int key);
    void BitBtn1Click(); // validates and saves

};

extern TSystemSetForm *SystemSetForm;

// The settings query of a manager, ordered by SysID.
QString SystemSetQuery(const QString &userId);
