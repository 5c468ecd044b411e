/*
 * Lets the user edit the address and port of the application server and saves them in the
 * configuration file in the program's folder. The fields start with the built-in defaults.
 * FormShow then replaces them with the file's values through a fresh ServerIniFile, BitBtn1Click
 * writes both back through that same object, and FormCloseQuery releases it. BitBtn1Click
 * therefore relies on FormShow having run first. Enter in the address field moves to the port, and
 * Enter in the port field tabs on to 确定.
 */
#include "ui/DBServerSet.h"

#include "platform/win/Windows.h"
#include "ui/MAIN.h"

#include <QDir>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>

TDBServerSetForm *DBServerSetForm = nullptr;
std::unique_ptr<TIniFile> ServerIniFile;

QString ServerIniFileName()
{
    // AppPath is filled in the main window's FormCreate; before that it is empty, and the name is
    // not anchored to the program's folder.
    return QDir(AppPath).filePath(QStringLiteral("Marlowin.ini"));
}

TDBServerSetForm::TDBServerSetForm()
{
    setObjectName(QStringLiteral("DBServerSetForm"));
    SetCaption(QStringLiteral("服务器配置"));
    MakeFixedDialog(255, 132);

    QFont font(QStringLiteral("宋体"));
    font.setPixelSize(13);

    GroupBox1 = new QGroupBox(this);
    GroupBox1->setGeometry(4, 4, 246, 78);

    Label1 = new QLabel(QStringLiteral("服务器地址："), GroupBox1);
    Label1->setGeometry(15, 17, 78, 13);
    Label1->setFont(font);
    // Shows the default until FormShow reads the file.
    Edit1 = new QLineEdit(DefaultServerHost, GroupBox1);
    Edit1->setGeometry(95, 14, 137, 19);
    Edit1->setFont(font);
    Edit1->setToolTip(QStringLiteral("请输入服务器IP地址或计算机名"));

    Label2 = new QLabel(QStringLiteral("服务器端口："), GroupBox1);
    Label2->setGeometry(15, 47, 78, 13);
    Label2->setFont(font);
    Edit2 = new QLineEdit(DefaultServerPort, GroupBox1);
    Edit2->setGeometry(95, 44, 137, 19);
    Edit2->setFont(font);
    Edit2->setToolTip(QStringLiteral("请输入服务器端软件使用的端口号"));

    BitBtn1 = new QPushButton(QStringLiteral("确定"), this);
    BitBtn1->setGeometry(39, 91, 80, 28);
    BitBtn2 = new QPushButton(QStringLiteral("取消"), this);
    BitBtn2->setGeometry(136, 91, 80, 28);
    // With no default button, Enter in a field never clicks a button; the key handlers below
    // decide what Enter does instead.
    for (QPushButton *button : {BitBtn1, BitBtn2}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }

    // 确定 comes right after the port in the tab order, so the Tab that Edit2KeyDown synthesises
    // lands on it.
    setTabOrder(Edit1, Edit2);
    setTabOrder(Edit2, BitBtn1);
    setTabOrder(BitBtn1, BitBtn2);
    Edit1->setFocus();

    ConnectKeyDown(Edit1, [this](int key) { Edit1KeyDown(key); });
    ConnectKeyDown(Edit2, [this](int key) { Edit2KeyDown(key); });
    ConnectHandler(BitBtn1, &QPushButton::clicked, this, [this] { BitBtn1Click(); });
    // Cancel only sets the modal result; nothing is written to the file.
    ConnectHandler(BitBtn2, &QPushButton::clicked, this, [this] { SetModalResult(mrCancel); });
    FormCreate();
}

void TDBServerSetForm::FormCreate()
{
    SetBackgroundColour(GroupBox1, QColor(224, 237, 255));
}

void TDBServerSetForm::showEvent(QShowEvent *event)
{
    TForm::showEvent(event);
    // Opens centred on the screen.
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        // Uses the primary screen's full geometry, not its available area, and the frame's outer
        // size, so the title bar counts towards the centring. With no primary screen, the position
        // is left as it is.
        const QRect area = screen->geometry();
        const QRect outer = frameGeometry();
        move(area.x() + (area.width() - outer.width()) / 2,
             area.y() + (area.height() - outer.height()) / 2);
    }
}

void TDBServerSetForm::FormShow()
{
    // A new INI object at each show replaces any earlier one, so the fields show the file as it
    // stands; a missing key gives the default.
    ServerIniFile = std::make_unique<TIniFile>(ServerIniFileName());
    Edit1->setText(ServerIniFile->ReadString(ServerIniSection, ServerIniHostKey, DefaultServerHost));
    Edit2->setText(ServerIniFile->ReadString(ServerIniSection, ServerIniPortKey, DefaultServerPort));
}

void TDBServerSetForm::Edit1KeyDown(int key)
{
    if (key == VK_RETURN)
        Edit2->setFocus();
}

void TDBServerSetForm::Edit2KeyDown(int key)
{
    if (key == VK_RETURN)
        win::keybd_event_Tab(); // the focus moves on to the next control
}

void TDBServerSetForm::BitBtn1Click()
{
    // A refused write is left to the default handler: the dialog stays open.
    ServerIniFile->WriteString(ServerIniSection, ServerIniHostKey, Edit1->text());
    // Both values are written as typed, untrimmed; the login dialog trims them only when it builds
    // the connection.
    ServerIniFile->WriteString(ServerIniSection, ServerIniPortKey, Edit2->text());
    close();
}

void TDBServerSetForm::FormCloseQuery(bool &canClose)
{
    // The INI object lives only while the dialog is open, and the next show makes a new one.
    // Closing is never refused.
    ServerIniFile.reset();
    canClose = true;
}
