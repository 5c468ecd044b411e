/*
 * A fixed-size settings dialog for a draw: batch size, display speed and print title. Showing it
 * fills the three fields from the user's SystemSet rows through the shared DM->ClientDataSet; OK
 * checks the batch size and sends the three trimmed values, in that order, to RemEditSystemSet.
 * The two field classes each keep a last good value of their own: TNumericEdit the last text that
 * parsed as an int, TListComboBox the text of the last real selection.
 */
#include "ui/SystemSet.h"

#include "data/DMUnit.h"
#include "data/LinkFailure.h"
#include "data/SMClientUnit.h"
#include "data/untGlobal.h"
#include "platform/dbx/DBXCommon.h"
#include "platform/win/Windows.h"

#include <QAbstractItemView>
#include <QKeyEvent>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QStyledItemDelegate>

#include <algorithm>

TSystemSetForm *SystemSetForm = nullptr;

namespace {

// The most characters the title field takes from the keyboard or a paste;
// what does not fit is cut off, as in an edit box with a maximum length.
constexpr int TitleMaxLength = 50;

} // namespace

// ---- TNumericEdit ------------------------------------------------------------

TNumericEdit::TNumericEdit(QWidget *parent) : QLineEdit(parent)
{
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The pattern admits up to ten digits, more than an int can hold; the textChanged handler
    // stores only text that toInt accepts, so "-", "" or "9999999999" leave m_value at its
    // previous value.
    setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("-?[0-9]{0,10}")), this));
    connect(this, &QLineEdit::textChanged, this, [this](const QString &text) {
        bool ok = false;
        const int value = text.toInt(&ok, 10);
        if (ok)
            m_value = value;
    });
    SetValue(0);
}

void TNumericEdit::SetValue(int value)
{
    m_value = value;
    setText(QString::number(value));
}

void TNumericEdit::focusOutEvent(QFocusEvent *event)
{
    bool ok = false;
    // Text that is not a whole int on leaving, say "" after "12" was typed, is put back to the
    // last accepted value, here "12".
    text().toInt(&ok, 10);
    if (!ok)
        setText(QString::number(static_cast<int>(m_value)));
    QLineEdit::focusOutEvent(event);
}

// ---- TListComboBox -----------------------------------------------------------

TListComboBox::TListComboBox(QWidget *parent) : QComboBox(parent)
{
    setEditable(false);
    // The skin colours the combo box white; the list draws its entries itself,
    // with its own selection colours, or the selected one comes out white on white.
    setItemDelegate(new QStyledItemDelegate(this));
    view()->setStyleSheet(QStringLiteral(
        "QAbstractItemView { selection-background-color: rgb(51, 102, 204); selection-color: white; }"));
    // Index -1, as set when a stored speed matches no entry, leaves m_text at the text of the
    // previous selection.
    connect(this, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index >= 0)
            m_text = itemText(index);
    });
}

void TListComboBox::SetItemIndex(int index)
{
    setCurrentIndex(index);
}

// ---- TSystemSetForm ----------------------------------------------------------

QString SystemSetQuery(const QString &userId)
{
    return QStringLiteral("select * from SystemSet where ManUserID=") + userId + QStringLiteral(" order by SysID");
}

TSystemSetForm::TSystemSetForm()
{
    setObjectName(QStringLiteral("SystemSetForm"));
    SetCaption(QStringLiteral("摇号设置"));
    MakeFixedDialog(282, 166);

    QFont formFont(QStringLiteral("宋体"));
    formFont.setPixelSize(12); // fits the 19-pixel fields
    setFont(formFont);
    QFont labelFont = formFont;
    labelFont.setPixelSize(13);

    GroupBox1 = new QGroupBox(this);
    GroupBox1->setGeometry(4, 4, 274, 112);

    Label1 = new QLabel(QStringLiteral("每批摇号数量："), GroupBox1);
    Label1->setFont(labelFont);
    Label1->move(22, 22);
    Label1->adjustSize();
    NumericEdit1 = new TNumericEdit(GroupBox1);
    NumericEdit1->setGeometry(115, 19, 137, 19);
    // These defaults stand until FormShow finds a row for the field.
    NumericEdit1->SetValue(10);

    Label2 = new QLabel(QStringLiteral("摇号显示速度："), GroupBox1);
    Label2->setFont(labelFont);
    Label2->move(22, 52);
    Label2->adjustSize();
    ComboBox1 = new TListComboBox(GroupBox1);
    ComboBox1->setGeometry(115, 48, 137, 20);
    ComboBox1->addItems({QStringLiteral("低速"), QStringLiteral("中速"), QStringLiteral("高速")});
    ComboBox1->SetItemIndex(1);

    Label3 = new QLabel(QStringLiteral("打印派位标题："), GroupBox1);
    Label3->setFont(labelFont);
    Label3->move(22, 77);
    Label3->adjustSize();
    Edit1 = new QLineEdit(GroupBox1);
    Edit1->setGeometry(115, 74, 137, 19);
    Edit1->setMaxLength(TitleMaxLength);
    Edit1->setText(QStringLiteral("派位名单"));

    BitBtn1 = new QPushButton(QStringLiteral("确定"), this);
    BitBtn1->setGeometry(47, 125, 80, 28);
    BitBtn2 = new QPushButton(QStringLiteral("取消"), this);
    BitBtn2->setGeometry(144, 125, 80, 28);
    // Neither button is default or auto-default, so no button claims Return; the KeyDown handlers
    // below use Return to move between fields.
    for (QPushButton *button : {BitBtn1, BitBtn2}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    // Set on each field: with the skin's style sheet a group box passes no font on.
    for (QWidget *field : std::initializer_list<QWidget *>{NumericEdit1, ComboBox1, Edit1, BitBtn1, BitBtn2})
        field->setFont(formFont);

    setTabOrder(NumericEdit1, ComboBox1);
    setTabOrder(ComboBox1, Edit1);
    setTabOrder(Edit1, BitBtn1);
    setTabOrder(BitBtn1, BitBtn2);
    NumericEdit1->setFocus();

    ConnectKeyDown(NumericEdit1, [this](int key) { NumericEdit1KeyDown(key); });
    ConnectKeyDown(ComboBox1, [this](int key) { ComboBox1KeyDown(key); });
    ConnectKeyDown(Edit1, [this](int key) { Edit1KeyDown(key); });
    ConnectHandler(BitBtn1, &QPushButton::clicked, this, [this] { BitBtn1Click(); });
    // Cancel closes without sending anything.
    ConnectHandler(BitBtn2, &QPushButton::clicked, this, [this] { close(); });
    FormCreate();
}

void TSystemSetForm::FormCreate()
{
    SetBackgroundColour(GroupBox1, QColor(224, 237, 255));
}

void TSystemSetForm::FormShow()
{
    CentreOnWorkArea();

    // The shared dataset is closed and unindexed before reloading and closed again after the loop.
    TClientDataSet &data = *DM->ClientDataSet;
    data.Close();
    data.IndexName.clear();
    data.SetData(ServerProxy->RemGetData(CurDataBase, SystemSetQuery(CurUserID)));
    data.Open();
    // Rows arrive in SysID order; a SetName not matched below is skipped, and if a name repeats,
    // the later row wins.
    for (data.First(); !data.Eof(); data.Next()) {
        const QString name = data.FieldByName(QStringLiteral("SetName"))->AsString();
        const TField &value = *data.FieldByName(QStringLiteral("StartValue"));
        if (name == QStringLiteral("ShakNum")) {
            NumericEdit1->SetValue(StrToInt(value.AsString()));
        } else if (name == QStringLiteral("ShakSpeed")) {
            const QString speed = Trim(value.AsString());
            int found = -1;
            // Compared after trimming and ignoring case; with no match, found stays -1 and the
            // list shows no entry.
            for (int i = 0; i < ComboBox1->count() && found < 0; ++i)
                if (QString::compare(ComboBox1->itemText(i), speed, Qt::CaseInsensitive) == 0)
                    found = i;
            ComboBox1->SetItemIndex(found);
        } else if (name == QStringLiteral("PrintTitle")) {
            // A longer stored title is shown whole: the limit is for what is typed.
            const QString title = Trim(value.AsString());
            // Raising the limit to the stored length, e.g. 60 for a 60-character title, keeps it
            // from being cut; a shorter title brings the limit back to 50.
            Edit1->setMaxLength(std::max<int>(TitleMaxLength, title.size()));
            Edit1->setText(title);
        }
    }
    data.Close();
}

void TSystemSetForm::NumericEdit1KeyDown(int key)
{
    // Return walks the fields in tab order: batch size, speed, then title.
    if (key == VK_RETURN)
        ComboBox1->setFocus();
}

void TSystemSetForm::ComboBox1KeyDown(int key)
{
    if (key == VK_RETURN)
        Edit1->setFocus();
}

void TSystemSetForm::Edit1KeyDown(int key)
{
    if (key == VK_RETURN)
        win::keybd_event_Tab();
}

void TSystemSetForm::BitBtn1Click()
{
    // Zero and negative sizes are refused and the dialog stays open.
    if (!(NumericEdit1->Value() > 0)) {
        MessageBox(QStringLiteral("每批摇号数量应大于0，请重新输入！"), QStringLiteral("警告"), TMsgDlgType::mtWarning);
        return;
    }
    // The server call takes the values by position: batch size, speed word, title.
    SqlList.clear();
    // With a format character this is the double overload; "g" at 15 digits prints any int in
    // plain digits, so 10 becomes "10".
    SqlListAppend(QString::number(NumericEdit1->Value(), 'g', 15));
    SqlListAppend(Trim(ComboBox1->Text()));
    SqlListAppend(Trim(Edit1->text()));
    // The title travels as a value; the server binds it.
    const bool saved = AtLinkStep(TLinkStep::SaveSettings, [&] {
        return ServerProxy->RemEditSystemSet(CurDataBase, CurUserID, VarArrayOf(SqlList), int(SqlList.size()), RetMsg);
    });
    // On failure the dialog stays open with its fields as typed, and SqlList is cleared again at
    // the next click.
    if (saved) {
        SqlList.clear();
        MessageBox(RetMsg, QStringLiteral("提示"), TMsgDlgType::mtInformation);
        close();
    } else {
        MessageBox(RetMsg, QStringLiteral("错误"), TMsgDlgType::mtError);
    }
}
