/*
 * Asks for an account and password, checks them against the server and, for a managing account,
 * records the user and school in the shared globals, shows the main window and closes itself.
 * BitBtn1Click reads the server address, port and sign-in key through LoginIniFile, which FormShow
 * creates and the destructor releases. It then checks the input, reopens the database connection
 * with that host and port, runs the server's sign-in check, and only then queries the account with
 * its enciphered password. Every refusal disconnects and reports in a message box. Cancelling, or
 * closing before sign-in, closes the hidden main window.
 */
#include "ui/Login.h"

#include "data/DMUnit.h"
#include "data/LinkFailure.h"
#include "data/SMClientUnit.h"
#include "data/untGlobal.h"
#include "platform/dbx/DBXCommon.h"
#include "platform/win/Windows.h"
#include "ui/DBServerSet.h"
#include "ui/MAIN.h"

#include <QKeyEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QScopeGuard>

TLoginForm *LoginForm = nullptr;
std::unique_ptr<TIniFile> LoginIniFile;

namespace {

// The title banner: the system's title on a blue band.
QPixmap titleBanner()
{
    // The size matches Image1's geometry, so the pixmap fills the label exactly.
    QPixmap pixmap(357, 70);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, 70);
    sky.setColorAt(0, QColor(40, 92, 168));
    sky.setColorAt(1, QColor(96, 150, 220));
    p.fillRect(pixmap.rect(), sky);
    p.setPen(QPen(QColor(255, 255, 255, 60), 1));
    // The lines are 14 pixels apart, and each rises 70 pixels across the band's 70-pixel height.
    // Starting at -70 lets the first line end at the top-left corner, so the left edge is hatched
    // too; the last starts at 350.
    for (int x = -70; x < 357; x += 14)
        p.drawLine(x, 70, x + 70, 0);
    QFont title(QStringLiteral("宋体"));
    title.setPixelSize(22);
    title.setBold(true);
    p.setFont(title);
    // The title is drawn twice: a faint dark copy offset 2 pixels as a shadow, then white on top.
    p.setPen(QColor(0, 0, 0, 90));
    p.drawText(QRect(2, 2, 357, 70), Qt::AlignCenter, QStringLiteral("Qorvane招生摇号系统"));
    p.setPen(Qt::white);
    p.drawText(QRect(0, 0, 357, 70), Qt::AlignCenter, QStringLiteral("Qorvane招生摇号系统"));
    return pixmap;
}

// The small picture beside the fields: a key.
QPixmap keyPicture()
{
    QPixmap pixmap(38, 41);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(160, 110, 20), 2));
    p.setBrush(QColor(240, 190, 60));
    p.drawEllipse(QRectF(4, 4, 18, 18));
    // The hole is filled with the same colour FormCreate gives GroupBox1, so it reads as a hole
    // through the key; the two colours must change together.
    p.setBrush(QColor(224, 237, 255));
    p.drawEllipse(QRectF(10, 10, 6, 6));
    p.setBrush(QColor(240, 190, 60));
    QPainterPath shaft;
    shaft.addRect(QRectF(18, 19, 6, 18));
    shaft.addRect(QRectF(24, 27, 6, 4));
    shaft.addRect(QRectF(24, 33, 8, 4));
    // simplified merges the three rectangles into one outline, so the pen draws no seams where the
    // shaft and teeth overlap.
    p.drawPath(shaft.simplified());
    return pixmap;
}

} // namespace

TLoginForm::TLoginForm()
{
    setObjectName(QStringLiteral("LoginForm"));
    SetCaption(QStringLiteral("用户登录"));
    MakeFixedDialog(357, 226);

    Image1 = new QLabel(this);
    Image1->setGeometry(0, 0, 357, 70);
    Image1->setAlignment(Qt::AlignCenter);
    Image1->setPixmap(titleBanner());

    GroupBox1 = new QGroupBox(this);
    GroupBox1->setGeometry(2, 74, 351, 100);
    QFont labelFont(QStringLiteral("宋体"));
    labelFont.setPixelSize(12);

    Image2 = new QLabel(GroupBox1);
    Image2->setGeometry(34, 30, 38, 41);
    Image2->setAttribute(Qt::WA_TranslucentBackground);
    Image2->setPixmap(keyPicture());

    Label1 = new QLabel(QStringLiteral("帐 号："), GroupBox1);
    Label1->setFont(labelFont);
    Label1->move(98, 28);
    Edit1 = new QLineEdit(GroupBox1);
    Edit1->setGeometry(141, 25, 158, 19);
    Edit1->setMaxLength(18);

    Label2 = new QLabel(QStringLiteral("密 码："), GroupBox1);
    Label2->setFont(labelFont);
    Label2->move(98, 61);
    Edit2 = new QLineEdit(GroupBox1);
    Edit2->setGeometry(141, 57, 158, 19);
    Edit2->setMaxLength(16);
    Edit2->setEchoMode(QLineEdit::Password);

    BitBtn0 = new QPushButton(QStringLiteral("配置"), this);
    BitBtn0->setGeometry(40, 186, 80, 28);
    BitBtn1 = new QPushButton(QStringLiteral("登录"), this);
    BitBtn1->setGeometry(139, 186, 80, 28);
    BitBtn2 = new QPushButton(QStringLiteral("取消"), this);
    BitBtn2->setGeometry(238, 186, 80, 28);
    // With no default button, Enter in a field is left to the key handlers instead of clicking a
    // button.
    for (QPushButton *button : {BitBtn0, BitBtn1, BitBtn2}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }

    // The tab order runs account, password, 登录, then 配置 and 取消, so the Tab that Edit2KeyDown
    // synthesises lands on 登录.
    setTabOrder(Edit1, Edit2);
    setTabOrder(Edit2, BitBtn1);
    setTabOrder(BitBtn1, BitBtn0);
    setTabOrder(BitBtn0, BitBtn2);
    Edit1->setFocus();

    ConnectKeyDown(Edit1, [this](int key) { Edit1KeyDown(key); });
    ConnectKeyDown(Edit2, [this](int key) { Edit2KeyDown(key); });
    ConnectHandler(BitBtn0, &QPushButton::clicked, this, [this] { BitBtn0Click(); });
    ConnectHandler(BitBtn1, &QPushButton::clicked, this, [this] { BitBtn1Click(); });
    ConnectHandler(BitBtn2, &QPushButton::clicked, this, [this] { BitBtn2Click(); });
    FormCreate();
}

TLoginForm::~TLoginForm()
{
    // Releases LoginIniFile together with the dialog.
    FormDestroy();
}

void TLoginForm::FormCreate()
{
    SetBackgroundColour(GroupBox1, QColor(224, 237, 255));
}

void TLoginForm::FormShow()
{
    CentreOnWorkArea();
    // BitBtn1Click reads through LoginIniFile without checking it, so it must exist before 登录 can
    // be clicked.
    LoginIniFile = std::make_unique<TIniFile>(ServerIniFileName());
}

void TLoginForm::Edit1KeyDown(int key)
{
    if (key == VK_RETURN)
        Edit2->setFocus();
}

void TLoginForm::Edit2KeyDown(int key)
{
    if (key == VK_RETURN)
        win::keybd_event_Tab(); // the focus moves on to the next control
}

void TLoginForm::BitBtn0Click()
{
    // The server dialog edits the same file that this form reads through LoginIniFile.
    ShowOnDemand(DBServerSetForm);
}

void TLoginForm::BitBtn1Click()
{
    const QString info = QStringLiteral("提示");
    const QString error = QStringLiteral("错误");

    // Read at each click rather than at show, and stored untrimmed in the members; they are
    // trimmed only when put into the connection parameters.
    DBServerIP = LoginIniFile->ReadString(ServerIniSection, ServerIniHostKey, DefaultServerHost);
    DBServerPort = LoginIniFile->ReadString(ServerIniSection, ServerIniPortKey, DefaultServerPort);
    // The key of the stored password form: the installation's own when the
    // configuration file names one, else the built-in one. An empty value
    // names none.
    QString signInKey = LoginIniFile->ReadString(ServerIniSection, SignInKeyIniKey, QString());
    if (signInKey.isEmpty())
        signInKey = DefaultSignInKey;

    // Blanks around both fields are stripped, so a password of spaces alone counts as empty.
    const QString account = Trim(Edit1->text());
    const QString password = Trim(Edit2->text());
    if (account.isEmpty()) {
        MessageBox(QStringLiteral("帐号不能为空，请重新输入！"), info, TMsgDlgType::mtInformation);
        return;
    }
    if (password.isEmpty()) {
        MessageBox(QStringLiteral("密码不能为空，请重新输入！"), info, TMsgDlgType::mtInformation);
        return;
    }

    // A key the cipher cannot use as it stands would only look like a wrong
    // password; nothing is sent with it.
    if (!qv::des::IsValidSignInKey(signInKey.toStdU16String())) {
        MessageBox(SignInKeyInvalidText, error, TMsgDlgType::mtError);
        return;
    }

    try {
        // The connection is closed first so that the new host and port take effect when it
        // reopens. Any failure in these four steps, the close included, gives the same connection
        // message.
        DM->SQLConnection.Close();
        DM->SQLConnection.Params().SetValues(QStringLiteral("HostName"), Trim(DBServerIP));
        DM->SQLConnection.Params().SetValues(QStringLiteral("Port"), Trim(DBServerPort));
        DM->SQLConnection.Open();
    } catch (...) {
        MessageBox(QStringLiteral("连接服务器失败，请重新配置服务器参数！"), error, TMsgDlgType::mtError);
        return;
    }

    // Failures here are not the sign-in's: they reach the default handler.
    // A server that does not answer is worth another try: the next attempt
    // connects anew.
    const bool admitted = AtLinkStep(TLinkStep::SignIn, [] {
        ConnectServer();
        return ServerProxy->RemLoginCheck(RetMsg);
    });
    if (!admitted) {
        DisconnectServer();
        // RetMsg is shown as the sign-in check left it.
        MessageBox(RetMsg, error, TMsgDlgType::mtError);
        return;
    }

    // The dialog's close, once requested, takes effect when this handler has
    // returned, as the close of a modal dialog does: by then the main window
    // is up and ShowMainForm is set, so the close does not end the program.
    bool closeRequested = false;
    const auto closeWhenDone = qScopeGuard([&] {
        if (closeRequested)
            close();
    });

    try {
        QString accountLiteral = account;
        // Quotes in the account are doubled so that it stays one SQL literal: a'b becomes a''b.
        accountLiteral.replace(QLatin1Char('\''), QStringLiteral("''"));
        // The password is never compared in clear. It is enciphered under signInKey and matched
        // against the stored form, so the key must be the one the stored passwords were made with.
        const QString accountQuery =
            QStringLiteral("select UserID,LoginID,UserName,UserType,CurState from UserInfo where LoginID='")
            + accountLiteral + QStringLiteral("' and UserPwd='") + DesCipherHex(password, signInKey)
            + QStringLiteral("'");
        LoadDataSet(*DM->UserInfo, [&] { return ServerProxy->RemGetData(CurDataBase, accountQuery); });
        // Exactly one row is required: no match and several matches are both refused as a wrong
        // account or password.
        if (DM->UserInfo->RecordCount() != 1) {
            DisconnectServer();
            MessageBox(QStringLiteral("对不起，帐号或密码错误！"), info, TMsgDlgType::mtInformation);
            return;
        }
        // Only managing accounts may sign in here; any other UserType is refused, even with the
        // right password.
        if (DM->UserInfoUserType->AsString() != QStringLiteral("管理帐户")) {
            DisconnectServer();
            MessageBox(QStringLiteral("您不是管理帐户，不能登录招生管理系统客户端！"), info,
                       TMsgDlgType::mtInformation);
            return;
        }
        const QString userId = QString::number(DM->UserInfoUserID->AsInteger());
        // userId is a formatted integer, so it goes into the query unquoted; the school is the one
        // whose ManUserID is this user.
        LoadDataSet(*DM->ClientDataSet, [&] {
            return ServerProxy->RemGetData(
                CurDataBase, QStringLiteral("select SchoolID,SchoolName from SchoolInfo where ManUserID=") + userId);
        });
        // Only the current row of the school result is read.
        const QString schoolId = DM->ClientDataSet->FieldByName(QStringLiteral("SchoolID"))->AsString();
        CurSchoolID = IfThenText(schoolId.isEmpty(), 0, schoolId);
        CurSchoolName = DM->ClientDataSet->FieldByName(QStringLiteral("SchoolName"))->AsString();
        CurUserID = userId;
        // Both datasets are closed once their values are in the globals; the main window loads its
        // own lists.
        DM->ClientDataSet->Close();
        DM->UserInfo->Close();

        // From here on, the dialog closes when the handler returns, by way of the scope guard
        // above.
        closeRequested = true;
        // The school's name is appended to the main window's caption as "-[name]"; with no name,
        // the caption is left as it is.
        if (!CurSchoolName.isEmpty())
            MainForm->SetCaption(MainForm->Caption() + QStringLiteral("-[") + CurSchoolName + QStringLiteral("]"));
        MainForm->show(); // its show handler reloads both lists
        Application->ShowMainForm = true;
    } catch (...) {
        DisconnectServer();
        MessageBox(QStringLiteral("连接数据库失败，请检查数据库服务器！"), error, TMsgDlgType::mtError);
    }
}

void TLoginForm::BitBtn2Click()
{
    // The close is posted, so it is handled after this handler returns. The main window's
    // FormCloseQuery lets a window that was never shown close without asking.
    win::PostCloseMessage(MainForm);
}

void TLoginForm::FormCloseQuery(bool &canClose)
{
    // Until sign-in sets ShowMainForm, closing the dialog by any means counts as Cancel; after
    // sign-in, it just closes.
    if (!Application->ShowMainForm)
        BitBtn2Click();
    canClose = true;
}

void TLoginForm::FormDestroy()
{
    LoginIniFile.reset();
}
