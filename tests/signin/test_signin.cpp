// The sign-in dialog and the server configuration dialog, driven through the
// real program against a real qorvane-server with demo data.
//
// Every case runs RunProgram() with a script that starts once the sign-in
// dialog is up; message boxes are answered through MessageBoxes. The
// configuration file is the program's own: Marlowin.ini beside the test binary.

#include "app/Startup.h"
#include "data/DMUnit.h"
#include "data/untGlobal.h"
#include "platform/vcl/Forms.h"
#include "tests/support/program_script.h"
#include "tests/support/server_process.h"
#include "ui/DBServerSet.h"
#include "ui/Login.h"
#include "ui/MAIN.h"

#include <QScopeGuard>
#include <QtTest>

#include <csignal>
#include <functional>
#include <future>
#include <thread>
#include <memory>

using qv::test::runProgram;
using qv::test::step;

namespace {

// The window title; the main window's caption starts with it, and the default error handler uses
// it as the box caption.
const QString kTitle = QStringLiteral("Qorvane招生摇号系统客户端V1.5");
const QString kSchool = QStringLiteral("青禾路实验小学");
const QString kWrongAccount = QStringLiteral("对不起，帐号或密码错误！");
const QString kNotManager = QStringLiteral("您不是管理帐户，不能登录招生管理系统客户端！");
const QString kNoServer = QStringLiteral("连接服务器失败，请重新配置服务器参数！");
const QString kNoDatabase = QStringLiteral("连接数据库失败，请检查数据库服务器！");
const QString kAccountEmpty = QStringLiteral("帐号不能为空，请重新输入！");
const QString kPasswordEmpty = QStringLiteral("密码不能为空，请重新输入！");
const QString kExitQuestion = QStringLiteral("您确定要退出招生摇号系统客户端吗？");
// Shown when the file's sign-in key is not exactly 8 printable ASCII characters.
const QString kBadSignInKey = QStringLiteral(
    "配置文件Marlowin.ini中“服务器配置”节的“登录密钥”无效：登录密钥必须恰好是8个可打印的ASCII字符"
    "（英文字母、数字、符号或空格）。请将它改为建立帐户时所用的密钥；未另设密钥时，删除该项即可。");

// The program's own configuration file, beside the test binary.
QString iniPath() { return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("Marlowin.ini")); }

void removeIni()
{
    // configurationUnwritable puts a folder at this path, and a plain file remove does not delete
    // a folder, so both cases are handled.
    QFileInfo info(iniPath());
    if (info.isDir())
        QDir(iniPath()).removeRecursively();
    else
        QFile::remove(iniPath());
}

QByteArray readIni()
{
    QFile file(iniPath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeIni(const QByteArray &content)
{
    // Clears whatever is at the path first, a folder included, so the open below can succeed; on
    // failure QVERIFY returns from this function and fails the case.
    removeIni();
    QFile file(iniPath());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// A configuration file naming the server, with further lines if given.
QByteArray iniFor(const QString &host, const QString &port, const QString &extraLines = {})
{
    // The section and both keys end in CRLF; extraLines are added as given, so each must carry its
    // own CRLF.
    return (QStringLiteral("[服务器配置]\r\n服务器地址=") + host + QStringLiteral("\r\n服务器端口=") + port
            + QStringLiteral("\r\n") + extraLines)
        .toUtf8();
}

QByteArray iniFor(const qv::test::ServerProcess &server, const QString &extraLines = {})
{
    return iniFor(QString::fromStdString(server.host()), QString::number(server.port()), extraLines);
}

// The stored form of a password under a key.
std::string stored(const QString &password, const QString &key = DefaultSignInKey)
{
    // Hex of the password enciphered under the key; by default the built-in key, which is the form
    // the demo data uses.
    return DesCipherHex(password, key).toStdString();
}


void signIn(const QString &account, const QString &password)
{
    LoginForm->Edit1->setText(account);
    LoginForm->Edit2->setText(password);
    LoginForm->BitBtn1->click();
}

// Leaves the sign-in dialog with "取消": the program ends.
void abandon() { LoginForm->BitBtn2->click(); }

void checkBoxes(const std::vector<ShownMessageBox> &expected)
{
    const auto &history = MessageBoxes::History();
    // The count is compared first, and QCOMPARE returns on a mismatch, so the loop never indexes
    // past the end of the history.
    QCOMPARE(int(history.size()), int(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        QCOMPARE(history[i].text, expected[i].text);
        QCOMPARE(history[i].caption, expected[i].caption);
        // The enums are compared as ints so that a mismatch prints plain numbers.
        QCOMPARE(int(history[i].type), int(expected[i].type));
        QCOMPARE(int(history[i].buttons), int(expected[i].buttons));
    }
}

ShownMessageBox info(const QString &text) { return {text, QStringLiteral("提示"), TMsgDlgType::mtInformation, TMsgButtons::OK}; }
ShownMessageBox error(const QString &text) { return {text, QStringLiteral("错误"), TMsgDlgType::mtError, TMsgButtons::OK}; }

// What the sign-in dialog's close found when it came.
class CloseObserver : public QObject {
public:
    // Set by the first Close of the sign-in dialog only; later Close events leave the recorded
    // values unchanged.
    bool closed = false;
    bool mainVisible = false;
    bool showMainForm = false;
    QString waitingCount, placedCount;

protected:
    // Installed on the application, so it sees the events of every object. It returns false so
    // that each event still reaches its target.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Close && watched == LoginForm && !closed) {
            closed = true;
            mainVisible = MainForm->isVisible();
            showMainForm = Application->ShowMainForm;
            // Each panel shows "记录数：" and a count; the check compares them with the waiting and
            // placed counts.
            waitingCount = MainForm->Panel12->text();
            placedCount = MainForm->Panel32->text();
        }
        return false;
    }
};

} // namespace

class TestSignIn : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        MessageBoxes::Reset();
        removeIni();
        // "unset" is a marker: a refused sign-in must leave CurUserID holding it, which proves no
        // account was taken.
        CurSchoolID = CurSchoolName = CurUserID = QStringLiteral("unset");
        RetMsg.clear();
    }
    void cleanup() { removeIni(); }

    // ---- successful sign-in ------------------------------------------------

    void success_data()
    {
        QTest::addColumn<QString>("setupSql");
        QTest::addColumn<QString>("extraIni");
        QTest::addColumn<bool>("blanksAroundAddress");
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("schoolId");
        QTest::addColumn<QString>("schoolName");
        QTest::addColumn<int>("waiting");
        QTest::addColumn<int>("placed");

        // With 20 applicants and three of them placed, the lists hold 17 waiting and 3 placed.
        const QString placeThree = QStringLiteral("update UserInfo set CurState='获得派位' where UserID in (5,6,7);");
        QTest::newRow("demo manager") << placeThree << QString() << false << "Admin" << "908172" << "1" << kSchool << 17 << 3;
        // The account and password are trimmed before matching. The address and port are written
        // in quotes with blanks around them, and the connection still succeeds.
        QTest::newRow("blanks around account, password, address and port")
            << QString() << QString() << true << "  Admin \t" << " 908172  " << "1" << kSchool << 20 << 0;
        // With no school row, the school ID reads as "0", the name is empty, both lists are empty
        // and the caption has no bracket part.
        QTest::newRow("manager without a school")
            << "delete from SchoolInfo;" << QString() << false << "Admin" << "908172" << "0" << QString() << 0 << 0;
        // A NULL school ID reads as "0" while the name is kept; the lists are then empty.
        QTest::newRow("school row without an ID")
            << "update SchoolInfo set SchoolID=NULL;" << QString() << false << "Admin" << "908172" << "0" << kSchool << 0 << 0;
        // The account is matched with its quote intact, so the quote must reach the server inside
        // the literal.
        QTest::newRow("account holding a quote")
            << QStringLiteral("update UserInfo set LoginID='O''Hara' where UserID=1;") << QString() << false << "O'Hara"
            << "908172" << "1" << kSchool << 20 << 0;
        QTest::newRow("installation's own sign-in key")
            << QStringLiteral("update UserInfo set UserPwd='%1' where UserID=1;")
                   .arg(QString::fromStdString(stored(QStringLiteral("908172"), QStringLiteral("Own&Key9"))))
            << QStringLiteral("登录密钥=Own&Key9\r\n") << false << "Admin" << "908172" << "1" << kSchool << 20 << 0;
        // A sign-in key line with no value falls back to the built-in key.
        QTest::newRow("empty sign-in key value: the built-in key")
            << QString() << QStringLiteral("登录密钥=\r\n") << false << "Admin" << "908172" << "1" << kSchool << 20 << 0;
    }
    void success()
    {
        QFETCH(QString, setupSql);
        QFETCH(QString, extraIni);
        QFETCH(bool, blanksAroundAddress);
        QFETCH(QString, account);
        QFETCH(QString, password);
        QFETCH(QString, schoolId);
        QFETCH(QString, schoolName);
        QFETCH(int, waiting);
        QFETCH(int, placed);

        qv::test::ServerOptions options;
        options.applicants = 20;
        qv::test::ServerProcess server(options);
        if (!setupSql.isEmpty())
            server.exec(setupSql.toStdString());
        const QString port = QString::number(server.port());
        if (blanksAroundAddress)
            writeIni(iniFor(QStringLiteral("\" 127.0.0.1 \""), QStringLiteral("\"  ") + port + QStringLiteral(" \""), extraIni));
        else
            writeIni(iniFor(server, extraIni));

        CloseObserver observer;
        qApp->installEventFilter(&observer);
        bool signedIn = false, stillRunning = false, connectedAtEnd = true, proxyAtEnd = true;
        QString caption, userId, dbServerIP;

        const int rc = runProgram([&] {
            // Records the link state at the moment the main window is destroyed, during the
            // program's end.
            QObject::connect(MainForm, &QObject::destroyed, [&] {
                connectedAtEnd = DM->SQLConnection.Connected();
                proxyAtEnd = ServerProxy != nullptr;
            });
            signIn(account, password);
            QVERIFY(MessageBoxes::History().empty());
            dbServerIP = LoginForm->DBServerIP;
            // step(0) runs once the click's handler has returned to the main loop, after the
            // sign-in dialog has closed.
            step(0, [&] {
                // Back in the main message loop: the dialog is gone, the program runs.
                signedIn = Application->ShowMainForm && MainForm->isVisible() && !LoginForm->isVisible();
                stillRunning = !Application->Terminated();
                caption = MainForm->Caption();
                QVERIFY(ServerProxy && DM->SQLConnection.Connected());
                QVERIFY(!DM->UserInfo->Active() && !DM->ClientDataSet->Active());
                QCOMPARE(DM->UserInfo1->RecordCount(), waiting);
                QCOMPARE(DM->UserInfo2->RecordCount(), placed);
                // Answers the exit question that closing the main window asks.
                MessageBoxes::SetNextAnswer(mrOk);
                MainForm->close();
            });
        });
        qApp->removeEventFilter(&observer);

        QCOMPARE(rc, 0);
        QVERIFY(signedIn);
        QVERIFY(stillRunning);
        QCOMPARE(CurSchoolID, schoolId);
        QCOMPARE(CurSchoolName, schoolName);
        QCOMPARE(CurUserID, QStringLiteral("1"));
        // The caption is the title, plus "-[school]" only when there is a school name.
        QCOMPARE(caption, schoolName.isEmpty() ? kTitle : kTitle + QStringLiteral("-[") + schoolName + QStringLiteral("]"));
        if (blanksAroundAddress)
            QCOMPARE(dbServerIP, QStringLiteral(" 127.0.0.1 ")); // kept as read; only the connection trims
        // The dialog's close came after the main window was up with both lists.
        QVERIFY(observer.closed);
        QVERIFY(observer.mainVisible);
        QVERIFY(observer.showMainForm);
        QCOMPARE(observer.waitingCount, QStringLiteral("记录数：%1").arg(waiting));
        QCOMPARE(observer.placedCount, QStringLiteral("记录数：%1").arg(placed));
        // Only the exit question was asked; the end freed the client and closed the link.
        checkBoxes({{kExitQuestion, QStringLiteral("退出系统"), TMsgDlgType::mtConfirmation, TMsgButtons::OKCancel}});
        QVERIFY(!connectedAtEnd);
        QVERIFY(!proxyAtEnd);
        QVERIFY(!ServerProxy);
    }

    void exitQuestionCancelledKeepsRunning()
    {
        qv::test::ServerOptions options;
        options.applicants = 5;
        qv::test::ServerProcess server(options);
        writeIni(iniFor(server));
        bool keptRunning = false;
        runProgram([&] {
            signIn(QStringLiteral("Admin"), QStringLiteral("908172"));
            step(0, [&] {
                // Cancel keeps the program running, with the window, the proxy and the link still
                // up; the second close is answered OK and ends it.
                MessageBoxes::SetNextAnswer(mrCancel);
                MainForm->close();
                step(0, [&] {
                    keptRunning = MainForm->isVisible() && !Application->Terminated() && ServerProxy
                        && DM->SQLConnection.Connected();
                    MessageBoxes::SetNextAnswer(mrOk);
                    MainForm->close();
                });
            });
        });
        QVERIFY(keptRunning);
        QCOMPARE(int(MessageBoxes::History().size()), 2);
    }

    // A failure of the list reload is the default handler's; the sign-in completes.
    void listReloadFailureStillSignsIn()
    {
        qv::test::ServerOptions options;
        options.applicants = 5;
        qv::test::ServerProcess server(options);
        // Dropping this column makes the list reload fail after the account has been accepted.
        server.exec("alter table UserInfo drop column RegSchoolID;");
        writeIni(iniFor(server));
        bool signedIn = false;
        runProgram([&] {
            // Queued before the click, since the reload's error box opens during the sign-in
            // handler.
            MessageBoxes::SetNextAnswer(mrOk); // the reload's error
            signIn(QStringLiteral("Admin"), QStringLiteral("908172"));
            step(0, [&] {
                signedIn = Application->ShowMainForm && MainForm->isVisible() && !LoginForm->isVisible()
                    && !Application->Terminated();
                MessageBoxes::SetNextAnswer(mrOk);
                MainForm->close();
            });
        });
        QVERIFY(signedIn);
        const auto &history = MessageBoxes::History();
        QCOMPARE(int(history.size()), 2);
        // The reload's error box comes from the default handler, with the window title as caption.
        QCOMPARE(history[0].caption, kTitle);
        QCOMPARE(int(history[0].type), int(TMsgDlgType::mtError));
        QCOMPARE(history[1].text, kExitQuestion);
    }

    // ---- refused attempts: the dialog stays open, the link is closed ---------

    void refused_data()
    {
        QTest::addColumn<QString>("setupSql");
        QTest::addColumn<QString>("database");
        QTest::addColumn<QString>("refuseText");
        QTest::addColumn<QString>("extraIni");
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("text");
        // Chooses between the 错误 box built by error() and the 提示 box built by info().
        QTest::addColumn<bool>("isError");

        const QString tesquor = QStringLiteral("Tesquor");
        QTest::newRow("wrong password") << QString() << tesquor << QString() << QString() << "Admin" << "908173" << kWrongAccount << false;
        QTest::newRow("unknown account") << QString() << tesquor << QString() << QString() << "Nobody" << "908172" << kWrongAccount << false;
        // A copy of the Admin row makes two accounts match, and two matches count as a wrong
        // account.
        QTest::newRow("two matching accounts")
            << "insert into UserInfo(LoginID,UserName,UserPwd,UserType,CurState,RegSchoolID) "
               "select LoginID,UserName,UserPwd,UserType,CurState,RegSchoolID from UserInfo where UserID=1;"
            << tesquor << QString() << QString() << "Admin" << "908172" << kWrongAccount << false;
        // A correct password on an account that is not a manager gets kNotManager and not
        // kWrongAccount.
        QTest::newRow("ordinary account")
            << QStringLiteral("update UserInfo set LoginID='ordinary', UserPwd='%1' where UserID=3;")
                   .arg(QString::fromStdString(stored(QStringLiteral("123456"))))
            << tesquor << QString() << QString() << "ordinary" << "123456" << kNotManager << false;
        // The type must match exactly: a trailing blank makes the account not a manager.
        QTest::newRow("type with a trailing blank")
            << "update UserInfo set UserType='管理帐户 ' where UserID=1;" << tesquor << QString() << QString() << "Admin"
            << "908172" << kNotManager << false;
        // Spliced unquoted, this account would match Admin by its password alone.
        QTest::newRow("quote in the account stays inside the literal")
            << QString() << tesquor << QString() << QString() << "x' or '1'='1" << "908172" << kWrongAccount << false;
        // The server's own refusal text is shown word for word, as an error.
        QTest::newRow("server refuses sign-in")
            << QString() << tesquor << QStringLiteral("系统维护中，请稍后登录") << QString() << "Admin" << "908172"
            << QStringLiteral("系统维护中，请稍后登录") << true;
        // The server is started with a database named Other, so the client's database cannot be
        // opened.
        QTest::newRow("no such database") << QString() << "Other" << QString() << QString() << "Admin" << "908172" << kNoDatabase << true;
        // A failed school query after the account check is also reported as kNoDatabase.
        QTest::newRow("school query fails")
            << "drop table SchoolInfo;" << tesquor << QString() << QString() << "Admin" << "908172" << kNoDatabase << true;
        // The password is stored under the built-in key while the file names another key, so it
        // does not match.
        QTest::newRow("sign-in key of the file differs from the stored form")
            << QString() << tesquor << QString() << QStringLiteral("登录密钥=Own&Key9\r\n") << "Admin" << "908172" << kWrongAccount << false;
    }
    void refused()
    {
        QFETCH(QString, setupSql);
        QFETCH(QString, database);
        QFETCH(QString, refuseText);
        QFETCH(QString, extraIni);
        QFETCH(QString, account);
        QFETCH(QString, password);
        QFETCH(QString, text);
        QFETCH(bool, isError);

        qv::test::ServerOptions options;
        options.applicants = 5;
        options.database = database.toStdString();
        if (!refuseText.isEmpty())
            options.refuseSignIn = refuseText.toStdString();
        qv::test::ServerProcess server(options);
        if (!setupSql.isEmpty())
            server.exec(setupSql.toStdString());
        writeIni(iniFor(server, extraIni));

        bool dialogOpen = false, linkClosed = false, fieldsKept = false;
        const int rc = runProgram([&] {
            MessageBoxes::SetNextAnswer(mrOk);
            signIn(account, password);
            // Checked right after the click: the refused sign-in leaves the dialog up, the main
            // window hidden, the link and the proxy released, and the typed fields unchanged.
            dialogOpen = LoginForm->isVisible() && !Application->ShowMainForm && !MainForm->isVisible();
            linkClosed = !ServerProxy && !DM->SQLConnection.Connected();
            fieldsKept = LoginForm->Edit1->text() == account && LoginForm->Edit2->text() == password;
            // Cancel ends the program, so runProgram returns 0.
            abandon();
        });
        QCOMPARE(rc, 0);
        checkBoxes({isError ? error(text) : info(text)});
        QVERIFY(dialogOpen);
        QVERIFY(linkClosed);
        QVERIFY(fieldsKept);
        QCOMPARE(CurUserID, QStringLiteral("unset"));
    }

    void emptyFields_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("text");
        // The account is checked first, so with both fields empty only its message shows; a field
        // of blanks counts as empty.
        QTest::newRow("both empty: only the account message") << "" << "" << kAccountEmpty;
        QTest::newRow("account of blanks") << " \t " << "908172" << kAccountEmpty;
        QTest::newRow("password empty") << "Admin" << "" << kPasswordEmpty;
        QTest::newRow("password of blanks") << "Admin" << "   " << kPasswordEmpty;
    }
    void emptyFields()
    {
        QFETCH(QString, account);
        QFETCH(QString, password);
        QFETCH(QString, text);
        // Port 1: nothing needs to listen, since these checks come before any connection is tried.
        writeIni(iniFor(QStringLiteral("127.0.0.1"), QStringLiteral("1")));
        QString hostParam = QStringLiteral("untouched");
        runProgram([&] {
            // A marker host value; if it is still there after the click, no connecting step set
            // the parameters.
            DM->SQLConnection.Params().SetValues(QStringLiteral("HostName"), QStringLiteral("untouched"));
            MessageBoxes::SetNextAnswer(mrOk);
            signIn(account, password);
            hostParam = DM->SQLConnection.Params().Values(QStringLiteral("HostName"));
            abandon();
        });
        checkBoxes({info(text)});
        QCOMPARE(hostParam, QStringLiteral("untouched")); // no connecting step ran
    }

    // A server that does not answer the sign-in: the message says to try
    // again, and the next "登录" signs in once the server answers.
    void noAnswerThenTryAgain()
    {
        qv::test::ServerOptions options;
        options.applicants = 5;
        qv::test::ServerProcess server(options);
        writeIni(iniFor(server));
        bool signedIn = false;
        bool stillInDialog = false;
        // The server resumes after 10 s however the test goes: a call without
        // a time limit fails the test instead of hanging it.
        std::promise<void> ended;
        // Waits up to 10 seconds for the case to end; if it has not ended, it resumes the server,
        // so a call that never times out cannot hang the run.
        std::thread resume([&server, done = ended.get_future()] {
            if (done.wait_for(std::chrono::seconds(10)) == std::future_status::timeout)
                server.signal(SIGCONT);
        });
        // Fulfils the promise and joins the thread on every way out of the case, including an
        // early return from a failed QVERIFY.
        const auto joinResume = qScopeGuard([&] {
            ended.set_value();
            resume.join();
        });
        runProgram([&] {
            // 1500 ms, which the message below gives as 1.5 seconds.
            DM->SQLConnection.Params().SetValues(QStringLiteral("CommunicationTimeout"), QStringLiteral("1500"));
            // The stopped process accepts the connection but does not answer, so the call times
            // out.
            server.signal(SIGSTOP);
            MessageBoxes::SetNextAnswer(mrOk);
            signIn(QStringLiteral("Admin"), QStringLiteral("908172"));
            // Resumed right after the timeout box, so the second attempt on the same dialog signs
            // in.
            server.signal(SIGCONT);
            stillInDialog = LoginForm->isVisible() && !MainForm->isVisible() && !Application->Terminated();
            signIn(QStringLiteral("Admin"), QStringLiteral("908172"));
            step(0, [&] {
                signedIn = Application->ShowMainForm && MainForm->isVisible() && !Application->Terminated();
                MessageBoxes::SetNextAnswer(mrOk);
                MainForm->close();
            });
        });
        server.signal(SIGCONT); // however the script ended
        QVERIFY(stillInDialog);
        QVERIFY(signedIn);
        checkBoxes({{QStringLiteral("服务器在1.5秒内没有应答，已断开与服务器的连接。请检查服务器是否正常运行，然后再次登录."),
                     kTitle, TMsgDlgType::mtError, TMsgButtons::OK},
                    {kExitQuestion, QStringLiteral("退出系统"), TMsgDlgType::mtConfirmation, TMsgButtons::OKCancel}});
    }

    // A wrong port, then "配置" with the right one: the next attempt connects.
    void wrongPortThenConfigure()
    {
        qv::test::ServerOptions options;
        options.applicants = 5;
        qv::test::ServerProcess server(options);
        // Port 1, where nothing listens, so the first attempt fails with kNoServer.
        writeIni(iniFor(QStringLiteral("127.0.0.1"), QStringLiteral("1")));
        const QString port = QString::number(server.port());
        bool firstLeftClosed = false, signedIn = false;
        QString shownPort;
        runProgram([&] {
            MessageBoxes::SetNextAnswer(mrOk);
            signIn(QStringLiteral("Admin"), QStringLiteral("908172"));
            firstLeftClosed = !DM->SQLConnection.Connected() && !ServerProxy && LoginForm->isVisible();
            // Scheduled before the configuration dialog opens; it then runs inside the dialog's
            // modal loop, sets the server's port and saves.
            step(20, [&] {
                QVERIFY(DBServerSetForm && DBServerSetForm->isVisible());
                shownPort = DBServerSetForm->Edit2->text();
                DBServerSetForm->Edit2->setText(port);
                DBServerSetForm->BitBtn1->click();
            });
            LoginForm->BitBtn0->click(); // returns once the configuration dialog has closed
            // The configuration dialog's global pointer is cleared once it closes.
            QVERIFY(!DBServerSetForm);
            // The next attempt reads the port just saved and connects.
            LoginForm->BitBtn1->click();
            step(0, [&] {
                signedIn = Application->ShowMainForm && MainForm->isVisible();
                MessageBoxes::SetNextAnswer(mrOk);
                MainForm->close();
            });
        });
        QVERIFY(firstLeftClosed);
        QCOMPARE(shownPort, QStringLiteral("1"));
        QVERIFY(signedIn);
        QCOMPARE(MessageBoxes::History().front().text, kNoServer);
        QCOMPARE(MessageBoxes::History().front().caption, QStringLiteral("错误"));
        QCOMPARE(int(MessageBoxes::History().front().type), int(TMsgDlgType::mtError));
    }

    void unusableAddress_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("port");
        QTest::newRow("port not a number") << "127.0.0.1" << "abc";
        // 70000 is beyond the largest port number, 65535.
        QTest::newRow("port out of range") << "127.0.0.1" << "70000";
        QTest::newRow("nothing listening") << "127.0.0.1" << "1";
    }
    void unusableAddress()
    {
        QFETCH(QString, host);
        QFETCH(QString, port);
        writeIni(iniFor(host, port));
        bool closed = false;
        runProgram([&] {
            MessageBoxes::SetNextAnswer(mrOk);
            signIn(QStringLiteral("Admin"), QStringLiteral("908172"));
            closed = !DM->SQLConnection.Connected() && LoginForm->isVisible();
            abandon();
        });
        checkBoxes({error(kNoServer)});
        QVERIFY(closed);
    }

    // ---- the sign-in key ------------------------------------------------------

    // A key the cipher would read as some other key is refused before anything
    // goes to the server. The demo's Admin is stored under the built-in key,
    // which the first key's first 8 characters are.
    void unusableSignInKey_data()
    {
        QTest::addColumn<QString>("keyLine");
        QTest::newRow("longer than 8") << QStringLiteral("登录密钥=Jq5%Rm8#-my-own-long-secret");
        // Eight characters, but not ASCII, so the key is refused.
        QTest::newRow("8 Chinese characters") << QStringLiteral("登录密钥=招生摇号系统密钥");
        QTest::newRow("7 characters") << QStringLiteral("登录密钥=Jq5%Rm8");
        QTest::newRow("a control character") << QStringLiteral("登录密钥=Jq5%\tRm8#");
        QTest::newRow("a character beyond ASCII") << QStringLiteral("登录密钥=Jq5%Rm8é");
    }
    void unusableSignInKey()
    {
        QFETCH(QString, keyLine);
        qv::test::ServerOptions options;
        options.applicants = 5;
        qv::test::ServerProcess server(options);
        writeIni(iniFor(server, keyLine + QStringLiteral("\r\n")));
        QString hostParam;
        bool stayedOpen = false;
        runProgram([&] {
            DM->SQLConnection.Params().SetValues(QStringLiteral("HostName"), QStringLiteral("untouched"));
            MessageBoxes::SetNextAnswer(mrOk);
            signIn(QStringLiteral("Admin"), QStringLiteral("908172"));
            // Still the marker value, which shows that the key was refused before any connecting
            // step.
            hostParam = DM->SQLConnection.Params().Values(QStringLiteral("HostName"));
            stayedOpen = LoginForm->isVisible() && !Application->ShowMainForm && !DM->SQLConnection.Connected()
                && !ServerProxy;
            abandon();
        });
        checkBoxes({error(kBadSignInKey)});
        QCOMPARE(hostParam, QStringLiteral("untouched")); // no connecting step ran
        QVERIFY(stayedOpen);
        QCOMPARE(CurUserID, QStringLiteral("unset"));
    }

    // Accounts that `init --sign-in-key` made sign in with that key in the
    // file, and not without it.
    void initWithOwnSignInKey_data()
    {
        QTest::addColumn<QString>("extraIni");
        QTest::addColumn<bool>("signsIn");
        // Holds a space and symbols; it is valid because all 8 characters are printable ASCII.
        QTest::newRow("the key in the file") << QStringLiteral("登录密钥=K3y $ig~\r\n") << true;
        // Without a key line, the built-in key is used, which does not match the key the accounts
        // were made with.
        QTest::newRow("no key in the file") << QString() << false;
        QTest::newRow("another key in the file") << QStringLiteral("登录密钥=Jq5%Rm8#\r\n") << false;
    }
    void initWithOwnSignInKey()
    {
        QFETCH(QString, extraIni);
        QFETCH(bool, signsIn);
        qv::test::ServerOptions options;
        options.applicants = 5;
        options.adminPassword = "pass-1234567";
        // Server init is run with its own sign-in key, so the Admin password is stored under that
        // key.
        options.initArgs = {"--sign-in-key", "K3y $ig~"};
        qv::test::ServerProcess server(options);
        writeIni(iniFor(server, extraIni));
        bool signedIn = false;
        runProgram([&] {
            MessageBoxes::SetNextAnswer(mrOk);
            signIn(QStringLiteral("Admin"), QStringLiteral("pass-1234567"));
            // Read right after the click, since a refused sign-in leaves the dialog up with no
            // main window.
            signedIn = Application->ShowMainForm && MainForm->isVisible();
            step(0, [&] {
                // A signed-in run ends through the main window's exit question, a refused one
                // through 取消.
                if (signedIn) {
                    MessageBoxes::SetNextAnswer(mrOk);
                    MainForm->close();
                } else {
                    abandon();
                }
            });
        });
        QCOMPARE(signedIn, signsIn);
        if (signsIn) {
            QCOMPARE(CurUserID, QStringLiteral("1"));
            checkBoxes({{kExitQuestion, QStringLiteral("退出系统"), TMsgDlgType::mtConfirmation, TMsgButtons::OKCancel}});
        } else {
            checkBoxes({info(kWrongAccount)});
        }
    }

    void initRefusesUnusableSignInKey_data()
    {
        QTest::addColumn<QStringList>("keyArgs");
        QTest::addColumn<QString>("reason");
        const QString rule = QStringLiteral("--sign-in-key must be exactly 8 printable ASCII characters");
        QTest::newRow("longer than 8") << QStringList{"--demo", "--sign-in-key", "Jq5%Rm8#-my-own-long-secret"} << rule;
        QTest::newRow("8 Chinese characters") << QStringList{"--demo", "--sign-in-key", "招生摇号系统密钥"} << rule;
        QTest::newRow("7 characters") << QStringList{"--demo", "--sign-in-key", "Jq5%Rm8"} << rule;
        QTest::newRow("empty") << QStringList{"--demo", "--sign-in-key", ""} << rule;
        QTest::newRow("a control character") << QStringList{"--demo", "--sign-in-key", "Jq5%\tRm8"} << rule;
        // A sign-in key without --demo is refused with its own message.
        QTest::newRow("without demo data") << QStringList{"--sign-in-key", "K3y $ig~"}
                                           << QStringLiteral("--sign-in-key go with --demo");
    }
    void initRefusesUnusableSignInKey()
    {
        QFETCH(QStringList, keyArgs);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        std::vector<std::string> args{"init", "--data-dir", dir.path().toStdString(), "--database", "Tesquor"};
        for (const QString &arg : keyArgs)
            args.push_back(arg.toStdString());
        const qv::test::CommandResult result = qv::test::ServerProcess::run(args);
        // Each refusal is a usage error with exit code 2, its reason on stderr and no database
        // file in the data directory.
        QCOMPARE(result.exitCode, 2); // a usage error
        QVERIFY2(QString::fromStdString(result.err).contains(reason), result.err.c_str());
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("Tesquor.db"))));
    }

    // ---- keyboard ------------------------------------------------------------

    void enterMovesThroughTheFields()
    {
        bool loginStartsAtAccount = false, accountToPassword = false, passwordToSignIn = false;
        bool serverStartsAtAddress = false, addressToPort = false, portToOk = false;
        int modifiedEnterToPort = 0;
        runProgram([&] {
            LoginForm->activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(LoginForm));
            loginStartsAtAccount = QApplication::focusWidget() == LoginForm->Edit1;
            // Return in the account field moves the focus to the password field and does not sign
            // in.
            QTest::keyClick(LoginForm->Edit1, Qt::Key_Return);
            accountToPassword = QApplication::focusWidget() == LoginForm->Edit2;
            LoginForm->Edit1->setText(QStringLiteral("Admin"));
            LoginForm->Edit2->setText(QStringLiteral("908172"));
            QTest::keyClick(LoginForm->Edit2, Qt::Key_Enter);
            // In the password field, Enter moves on by an injected Tab, which takes effect only
            // after the events are processed.
            QCoreApplication::processEvents(); // the injected Tab
            passwordToSignIn = QApplication::focusWidget() == LoginForm->BitBtn1;
            // Runs inside the configuration dialog's modal loop, started by the 配置 click below.
            step(20, [&] {
                DBServerSetForm->activateWindow();
                QVERIFY(QTest::qWaitForWindowActive(DBServerSetForm));
                serverStartsAtAddress = QApplication::focusWidget() == DBServerSetForm->Edit1;
                QTest::keyClick(DBServerSetForm->Edit1, Qt::Key_Return);
                addressToPort = QApplication::focusWidget() == DBServerSetForm->Edit2;
                QTest::keyClick(DBServerSetForm->Edit2, Qt::Key_Return);
                QCoreApplication::processEvents();
                portToOk = QApplication::focusWidget() == DBServerSetForm->BitBtn1;
                // Return with Shift, Control or Alt still moves from the address to the port, so
                // all three count.
                for (auto modifiers : {Qt::ShiftModifier, Qt::ControlModifier, Qt::AltModifier}) {
                    DBServerSetForm->Edit1->setFocus();
                    QTest::keyClick(DBServerSetForm->Edit1, Qt::Key_Return, modifiers);
                    modifiedEnterToPort += QApplication::focusWidget() == DBServerSetForm->Edit2;
                }
                // Cancelling writes nothing, so no configuration file exists at the end.
                DBServerSetForm->BitBtn2->click();
            });
            LoginForm->BitBtn0->click();
            abandon();
        });
        QVERIFY(loginStartsAtAccount);
        QVERIFY(accountToPassword);
        QVERIFY(passwordToSignIn);
        QVERIFY(serverStartsAtAddress);
        QVERIFY(addressToPort);
        QVERIFY(portToOk);
        QCOMPARE(modifiedEnterToPort, 3);
        QVERIFY(MessageBoxes::History().empty()); // Enter never signs in or saves by itself
        QVERIFY(!QFile::exists(iniPath()));
    }

    // ---- the server configuration dialog -------------------------------------

    void configurationSaved_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("shownHost");
        QTest::addColumn<QString>("shownPort");
        QTest::newRow("no file: defaults, saved as shown") << QByteArray() << QString() << QString() << "127.0.0.1" << "211";
        QTest::newRow("other content kept")
            << QByteArray("; notes\r\n[其他]\r\nA=1\r\n[服务器配置]\r\n服务器地址=db.school\r\n登录密钥=k\r\n")
            << "10.1.2.3" << "2110" << "db.school" << "211";
        // The port's blanks are kept as typed, and an empty address is saved empty rather than
        // replaced by the default.
        QTest::newRow("blanks kept, empty address stays empty")
            << QByteArray() << "" << " 212 " << "127.0.0.1" << "211";
    }
    void configurationSaved()
    {
        QFETCH(QByteArray, before);
        QFETCH(QString, host);
        QFETCH(QString, port);
        QFETCH(QString, shownHost);
        QFETCH(QString, shownPort);
        if (!before.isNull())
            writeIni(before);
        // Only a null host means "save as shown": the "" in the third row is an empty but non-null
        // string, so it is typed in and saved.
        const bool keepShown = host.isNull();
        QStringList shown, shownAgain;
        bool iniFreed = false;
        runProgram([&] {
            step(20, [&] {
                shown = {DBServerSetForm->Edit1->text(), DBServerSetForm->Edit2->text()};
                if (!keepShown) {
                    DBServerSetForm->Edit1->setText(host);
                    DBServerSetForm->Edit2->setText(port);
                }
                DBServerSetForm->BitBtn1->click();
            });
            LoginForm->BitBtn0->click();
            // The configuration file object is released once the dialog has closed.
            iniFreed = !ServerIniFile;
            // A second opening shows what the save wrote, read back from the file.
            step(20, [&] {
                shownAgain = {DBServerSetForm->Edit1->text(), DBServerSetForm->Edit2->text()};
                DBServerSetForm->BitBtn2->click();
            });
            LoginForm->BitBtn0->click();
            abandon();
        });
        QCOMPARE(shown, QStringList({shownHost, shownPort}));
        const QStringList saved = keepShown ? shown : QStringList({host, port});
        QCOMPARE(shownAgain, saved);
        QVERIFY(iniFreed);
        QVERIFY(MessageBoxes::History().empty());

        // Read back: the lines of the file, and the values as the sign-in reads them.
        const QStringList lines = QString::fromUtf8(readIni()).split(QStringLiteral("\r\n"));
        QVERIFY(lines.contains(QStringLiteral("[服务器配置]")));
        // Read back with the keys the sign-in uses, with "default" as the fallback, so a missing
        // key would show as a mismatch.
        TIniFile ini(iniPath());
        QCOMPARE(ini.ReadString(ServerIniSection, ServerIniHostKey, QStringLiteral("default")), saved[0]);
        QCOMPARE(ini.ReadString(ServerIniSection, ServerIniPortKey, QStringLiteral("default")), saved[1]);
        // Only rows that start from a file with content check the kept lines.
        if (!before.isEmpty()) {
            for (const char *kept : {"; notes", "[其他]", "A=1", "登录密钥=k"})
                QVERIFY2(lines.contains(QString::fromUtf8(kept)), kept);
        }
    }

    void configurationCancelled_data()
    {
        QTest::addColumn<bool>("byCancelButton"); // else: the dialog's close control
        QTest::newRow("取消") << true;
        QTest::newRow("close control") << false;
    }
    void configurationCancelled()
    {
        QFETCH(bool, byCancelButton);
        // Both ways out must leave the file byte for byte as it was, with no box shown.
        const QByteArray before("[服务器配置]\r\n服务器地址=db.school\r\n服务器端口=2110\r\n");
        writeIni(before);
        bool iniFreed = false;
        runProgram([&] {
            step(20, [&] {
                DBServerSetForm->Edit1->setText(QStringLiteral("changed"));
                DBServerSetForm->Edit2->setText(QStringLiteral("9"));
                if (byCancelButton)
                    DBServerSetForm->BitBtn2->click();
                else
                    DBServerSetForm->close();
            });
            LoginForm->BitBtn0->click();
            iniFreed = !ServerIniFile && !DBServerSetForm;
            abandon();
        });
        QCOMPARE(readIni(), before);
        QVERIFY(iniFreed);
        QVERIFY(MessageBoxes::History().empty());
    }

    void configurationUnwritable()
    {
        // A folder at the file's path makes the save fail.
        QVERIFY(QDir().mkpath(iniPath())); // a folder where the file should be
        bool stayedOpen = false;
        runProgram([&] {
            step(20, [&] {
                MessageBoxes::SetNextAnswer(mrOk);
                DBServerSetForm->Edit1->setText(QStringLiteral("10.0.0.1"));
                DBServerSetForm->BitBtn1->click();
                // The failed save keeps the dialog open with the typed address.
                stayedOpen = DBServerSetForm && DBServerSetForm->isVisible()
                    && DBServerSetForm->Edit1->text() == QStringLiteral("10.0.0.1");
                DBServerSetForm->BitBtn2->click();
            });
            LoginForm->BitBtn0->click();
            abandon();
        });
        QVERIFY(stayedOpen);
        const auto &history = MessageBoxes::History();
        QCOMPARE(int(history.size()), 1);
        QCOMPARE(history[0].caption, kTitle);
        QCOMPARE(int(history[0].type), int(TMsgDlgType::mtError));
        // The error names the file's path, with the window title as the box caption.
        QVERIFY2(history[0].text.contains(iniPath()), qPrintable(history[0].text));
    }
};

QTEST_MAIN(TestSignIn)
#include "test_signin.moc"
