// The whole program as the manager runs it: start-up, the server
// configuration, a successful sign-in, a draw, and the exit. Every case runs
// RunProgram() with a script; the configuration file is the program's own,
// Marlowin.ini beside this test binary.

#include "app/Startup.h"
#include "data/DMUnit.h"
#include "data/SMClientUnit.h"
#include "data/untGlobal.h"
#include "platform/ini/IniFiles.h"
#include "platform/vcl/Forms.h"
#include "tests/support/program_script.h"
#include "tests/support/server_process.h"
#include "ui/DBServerSet.h"
#include "ui/Login.h"
#include "ui/MAIN.h"

#include <QtTest>
#include <functional>

using qv::test::ServerOptions;
using qv::test::ServerProcess;

using qv::test::runProgram;
using qv::test::step;

namespace {

QString iniPath() { return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("Marlowin.ini")); }

void writeIni(const ServerProcess &server)
{
    QFile file(iniPath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QStringLiteral("[服务器配置]\r\n服务器地址=%1\r\n服务器端口=%2\r\n")
                   .arg(QString::fromStdString(server.host()))
                   .arg(server.port())
                   .toUtf8());
}


void signIn()
{
    LoginForm->Edit1->setText(QStringLiteral("Admin"));
    LoginForm->Edit2->setText(QStringLiteral("908172"));
    LoginForm->BitBtn1->click();
}

// Answers the exit question with OK and closes the main window.
void leave()
{
    MessageBoxes::SetNextAnswer(mrOk);
    MainForm->close();
}

// Stops the running draw once a tick has shown its batch, then leaves.
void stopOnceShown()
{
    step(10, [] {
        if (!MainForm->Label1->isVisible())
            return stopOnceShown();
        MainForm->BitBtn212->click();
        leave();
    });
}

} // namespace

class TestProgram : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        QFile::remove(iniPath());
        MessageBoxes::Reset();
    }
    void cleanup() { QFile::remove(iniPath()); }

    // After a successful sign-in and a recorded draw, the exit destroys the
    // main window first, which closes the server link, and the data module
    // after it: the module outlives the window that uses it.
    void signedInSessionEndsWithTheDataModuleLast()
    {
        ServerProcess server(ServerOptions{.applicants = 6});
        server.exec("update SystemSet set StartValue='2' where SetName='ShakNum'");
        writeIni(server);
        QStringList destroyed;
        bool moduleAliveAtWindowEnd = false, connectedAtWindowEnd = true, proxyAtWindowEnd = true;
        bool signedIn = false;

        const int rc = runProgram([&] {
            QObject::connect(DM, &QObject::destroyed, [&] { destroyed << QStringLiteral("DM"); });
            QObject::connect(MainForm, &QObject::destroyed, [&] {
                destroyed << QStringLiteral("MainForm");
                moduleAliveAtWindowEnd = !destroyed.contains(QStringLiteral("DM")) && DM;
                if (moduleAliveAtWindowEnd)
                    connectedAtWindowEnd = DM->SQLConnection.Connected();
                proxyAtWindowEnd = ServerProxy != nullptr;
            });
            signIn();
            step(0, [&] {
                signedIn = MainForm->isVisible() && ServerProxy && DM->SQLConnection.Connected();
                MainForm->BitBtn212->click();
                stopOnceShown();
            });
        });

        QCOMPARE(rc, 0);
        QVERIFY(signedIn);
        QCOMPARE(destroyed, QStringList({"MainForm", "DM"}));
        QVERIFY(moduleAliveAtWindowEnd);
        QVERIFY(!connectedAtWindowEnd);
        QVERIFY(!proxyAtWindowEnd);
        QVERIFY(!DM && !MainForm && !LoginForm && !ServerProxy);
        QCOMPARE(server.scalar("select count(*) from UserInfo where CurState='获得派位'"), "2");
        QCOMPARE(MessageBoxes::History().size(), size_t(1)); // only the exit question
        QCOMPARE(MessageBoxes::History()[0].caption, QStringLiteral("退出系统"));
    }

    // The configuration dialog saves the address and the port exactly as
    // typed, blanks included; the sign-in trims them when it connects.
    void addressSavedAsTypedAndTrimmedBySignIn()
    {
        ServerProcess server(ServerOptions{.applicants = 3});
        const QString typedHost = QStringLiteral("  ") + QString::fromStdString(server.host()) + QStringLiteral(" ");
        const QString typedPort = QStringLiteral(" ") + QString::number(server.port()) + QStringLiteral("  ");
        QString savedHost, savedPort;
        bool signedIn = false;

        const int rc = runProgram([&] {
            step(20, [&] {
                DBServerSetForm->Edit1->setText(typedHost);
                DBServerSetForm->Edit2->setText(typedPort);
                DBServerSetForm->BitBtn1->click();
            });
            LoginForm->BitBtn0->click(); // the configuration dialog, modal
            TIniFile ini(iniPath());
            savedHost = ini.ReadString(ServerIniSection, ServerIniHostKey, QStringLiteral("default"));
            savedPort = ini.ReadString(ServerIniSection, ServerIniPortKey, QStringLiteral("default"));
            signIn();
            step(0, [&] {
                signedIn = MainForm->isVisible() && DM->SQLConnection.Connected();
                leave();
            });
        });

        QCOMPARE(rc, 0);
        QCOMPARE(savedHost, typedHost);
        QCOMPARE(savedPort, typedPort);
        QVERIFY(signedIn);
    }
};

QTEST_MAIN(TestProgram)
#include "test_program.moc"
