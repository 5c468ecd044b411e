// Enter on a focused button of every dialog: the button's action happens, as
// with a click. Each case runs the real program against a real qorvane-server
// with demo data, opens the dialog as the manager would, puts the focus on
// one button and presses Enter.

#include "app/Startup.h"
#include "data/DMUnit.h"
#include "data/untGlobal.h"
#include "platform/vcl/Forms.h"
#include "tests/support/program_script.h"
#include "tests/support/server_process.h"
#include "ui/About.h"
#include "ui/DBServerSet.h"
#include "ui/Login.h"
#include "ui/MAIN.h"
#include "ui/SystemSet.h"

#include <QPointer>
#include <QtTest>

#include <functional>
#include <optional>

namespace {

QString iniPath() { return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("Marlowin.ini")); }

QByteArray readIni()
{
    QFile file(iniPath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The steps of one case: a step still pending when its run has ended is
// dropped with this object and never reaches the next case.
QObject *runSteps = nullptr;

// Runs a step of a script; a failed check ends the program at once.
void step(int ms, std::function<void()> fn) { qv::test::step(ms, std::move(fn), runSteps); }

// What one case saw.
struct Seen {
    bool dialogOpenAfterEnter = true;   // the dialog under test, after the Enter
    bool signedIn = false;              // the main window up after the Enter
    bool configurationOpened = false;   // the server configuration dialog came up
    bool programRanOn = false;          // the program still ran after the Enter
    QByteArray ini;                     // the configuration file after the run
    QString storedTitle;                // the manager's stored print title after the run
    std::vector<ShownMessageBox> boxes; // every message box of the run
};

struct EnterCase {
    const char *name;
    bool fromMainWindow;                  // opened after a sign-in, from the main window
    std::function<void()> open;           // opens the dialog modally; none for the sign-in itself
    std::function<TForm *()> dialog;
    std::function<QPushButton *()> button;
    std::function<void(Seen &)> beforeEnter; // edits, or answers to what the button opens
    std::function<void(const Seen &)> check;
};

const QString kTitle = QStringLiteral("派位名单");
const QString kSaved = QStringLiteral("保存成功！");

ShownMessageBox exitQuestion()
{
    return {QStringLiteral("您确定要退出招生摇号系统客户端吗？"), QStringLiteral("退出系统"), TMsgDlgType::mtConfirmation,
            TMsgButtons::OKCancel};
}

void compareBoxes(const std::vector<ShownMessageBox> &got, const std::vector<QString> &captions)
{
    QStringList gotCaptions;
    for (const auto &box : got)
        gotCaptions << box.caption;
    QCOMPARE(gotCaptions, QStringList(captions.begin(), captions.end()));
}

const std::vector<EnterCase> &cases()
{
    static const std::vector<EnterCase> table = {
        {"sign-in: 登录 signs in", false, nullptr, [] { return LoginForm; }, [] { return LoginForm->BitBtn1; },
         [](Seen &) {
             LoginForm->Edit1->setText(QStringLiteral("Admin"));
             LoginForm->Edit2->setText(QStringLiteral("908172"));
         },
         [](const Seen &seen) {
             QVERIFY(seen.signedIn);
             QVERIFY(!seen.dialogOpenAfterEnter);
             compareBoxes(seen.boxes, {exitQuestion().caption});
         }},
        {"sign-in: 配置 opens the server configuration", false, nullptr, [] { return LoginForm; },
         [] { return LoginForm->BitBtn0; },
         [](Seen &seen) {
             step(30, [&seen] {
                 seen.configurationOpened = DBServerSetForm && DBServerSetForm->isVisible();
                 if (DBServerSetForm)
                     DBServerSetForm->close();
             });
         },
         [](const Seen &seen) {
             QVERIFY(seen.configurationOpened);
             QVERIFY(seen.dialogOpenAfterEnter); // the sign-in stays
             QVERIFY(!seen.signedIn);
             QVERIFY(seen.boxes.empty());
         }},
        {"sign-in: 取消 ends the program", false, nullptr, [] { return LoginForm; },
         [] { return LoginForm->BitBtn2; }, nullptr,
         [](const Seen &seen) {
             QVERIFY(!seen.programRanOn);
             QVERIFY(!seen.signedIn);
             QVERIFY(seen.boxes.empty());
         }},
        {"server configuration: 确定 saves and closes", false, [] { LoginForm->BitBtn0->click(); },
         [] { return DBServerSetForm; }, [] { return DBServerSetForm->BitBtn1; },
         [](Seen &) { DBServerSetForm->Edit2->setText(QStringLiteral("2110")); },
         [](const Seen &seen) {
             QVERIFY(!seen.dialogOpenAfterEnter);
             QVERIFY2(QString::fromUtf8(seen.ini).contains(QStringLiteral("服务器端口=2110")), seen.ini.constData());
             QVERIFY(seen.boxes.empty());
         }},
        {"server configuration: 取消 closes without saving", false, [] { LoginForm->BitBtn0->click(); },
         [] { return DBServerSetForm; }, [] { return DBServerSetForm->BitBtn2; },
         [](Seen &) { DBServerSetForm->Edit2->setText(QStringLiteral("2110")); },
         [](const Seen &seen) {
             QVERIFY(!seen.dialogOpenAfterEnter);
             QVERIFY2(!QString::fromUtf8(seen.ini).contains(QStringLiteral("2110")), seen.ini.constData());
             QVERIFY(seen.boxes.empty());
         }},
        {"draw settings: 确定 saves and closes", true, [] { MainForm->BitBtn211->click(); },
         [] { return SystemSetForm; }, [] { return SystemSetForm->BitBtn1; },
         [](Seen &) { SystemSetForm->Edit1->setText(QStringLiteral("回车保存")); },
         [](const Seen &seen) {
             QVERIFY(!seen.dialogOpenAfterEnter);
             QCOMPARE(seen.storedTitle, QStringLiteral("回车保存"));
             compareBoxes(seen.boxes, {QStringLiteral("提示"), exitQuestion().caption});
         }},
        {"draw settings: 取消 closes without saving", true, [] { MainForm->BitBtn211->click(); },
         [] { return SystemSetForm; }, [] { return SystemSetForm->BitBtn2; },
         [](Seen &) { SystemSetForm->Edit1->setText(QStringLiteral("回车保存")); },
         [](const Seen &seen) {
             QVERIFY(!seen.dialogOpenAfterEnter);
             QCOMPARE(seen.storedTitle, kTitle);
             compareBoxes(seen.boxes, {exitQuestion().caption});
         }},
        {"about box: 确定 closes", true, [] { MainForm->BitBtn223->click(); }, [] { return AboutBox; },
         [] { return AboutBox->BitBtn1; }, nullptr,
         [](const Seen &seen) {
             QVERIFY(!seen.dialogOpenAfterEnter);
             compareBoxes(seen.boxes, {exitQuestion().caption});
         }},
    };
    return table;
}

} // namespace

class TestEnterKey : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        MessageBoxes::Reset();
        QFile::remove(iniPath());
    }
    void cleanup() { QFile::remove(iniPath()); }

    void focusedButtonAnswersEnter_data()
    {
        QTest::addColumn<int>("index");
        for (int i = 0; i < int(cases().size()); ++i)
            QTest::newRow(cases()[i].name) << i;
    }
    void focusedButtonAnswersEnter()
    {
        QFETCH(int, index);
        const EnterCase &c = cases()[index];

        qv::test::ServerOptions options;
        options.applicants = 5;
        qv::test::ServerProcess server(options);
        {
            QFile file(iniPath());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write((QStringLiteral("[服务器配置]\r\n服务器地址=127.0.0.1\r\n服务器端口=%1\r\n").arg(server.port())).toUtf8());
        }
        MessageBoxes::SetDefaultAnswer(mrOk); // the save's message and the exit question

        Seen seen;
        QObject steps;
        runSteps = &steps;
        QTimer watchdog;
        qv::test::armWatchdog(watchdog, 15000);

        step(20, [&] {
            if (c.fromMainWindow) {
                LoginForm->Edit1->setText(QStringLiteral("Admin"));
                LoginForm->Edit2->setText(QStringLiteral("908172"));
                LoginForm->BitBtn1->click();
                QVERIFY(MainForm->isVisible());
            }
            step(30, [&] {
                // The dialog is up: the focus on the button, then Enter.
                QPointer<TForm> dialog = c.dialog();
                QVERIFY(dialog && dialog->isVisible());
                dialog->activateWindow();
                QVERIFY(QTest::qWaitForWindowActive(dialog));
                QPushButton *button = c.button();
                button->setFocus();
                QCOMPARE(QApplication::focusWidget(), button);
                if (c.beforeEnter)
                    c.beforeEnter(seen);
                QTest::keyClick(button, Qt::Key_Return); // may open a dialog of its own
                step(30, [&seen, dialog] {
                    // On a loaded machine the end that the Enter asked for
                    // can be handled just before this step, in the same pass.
                    seen.programRanOn = !Application->Terminated();
                    seen.dialogOpenAfterEnter = dialog && dialog->isVisible();
                    seen.signedIn = Application->ShowMainForm && MainForm->isVisible();
                    // Leave as the manager would: whatever is still open, closed.
                    if (dialog && dialog->isVisible() && dialog != LoginForm)
                        dialog->close();
                    if (seen.signedIn)
                        step(0, [] { MainForm->close(); });
                    else
                        step(0, [] { LoginForm->BitBtn2->click(); });
                });
            });
            if (c.open)
                c.open();
        });
        const int rc = RunProgram();
        watchdog.stop();
        runSteps = nullptr;
        QCOMPARE(rc, 0);

        seen.ini = readIni();
        seen.storedTitle = QString::fromStdString(server.scalar(
            "select StartValue from SystemSet where ManUserID=1 and SetName='PrintTitle' order by SysID desc limit 1"));
        seen.boxes = MessageBoxes::History();
        c.check(seen);
    }
};

QTEST_MAIN(TestEnterKey)
#include "test_enter_key.moc"
