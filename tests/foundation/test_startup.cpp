// Start-up and the abandoned sign-in: the program ends without the exit
// question, without a remote call and without showing the main window.

#include "app/Startup.h"
#include "data/DMUnit.h"
#include "data/untGlobal.h"
#include "platform/vcl/Forms.h"
#include "platform/win/Windows.h"
#include "ui/Login.h"
#include "ui/MAIN.h"

#include <QProgressBar>
#include <QtTest>

#include <functional>

namespace {

// Counts the main window's show events and records what start-up had set
// when the sign-in dialog came up.
class Observer : public QObject {
public:
    int mainShown = 0;
    bool loginShown = false;
    bool mainHiddenBehindLogin = false;
    bool showMainFormCleared = false;
    QString database;
    QString caption;
    bool timerStopped = false;
    int timerInterval = 0;
    bool connected = false;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show && watched == MainForm)
            ++mainShown;
        if (event->type() == QEvent::Show && watched == LoginForm && !loginShown) {
            loginShown = true;
            mainHiddenBehindLogin = MainForm && !MainForm->isVisible();
            showMainFormCleared = Application && !Application->ShowMainForm;
            database = CurDataBase;
            caption = MainForm ? MainForm->Caption() : QString();
            timerStopped = MainForm && !MainForm->Timer1->Enabled();
            timerInterval = MainForm ? MainForm->Timer1->Interval() : 0;
        }
        return false;
    }
};

// Acts on the sign-in dialog once it shows, from the event loop of the
// modal dialog. The action only records what a test checks afterwards and
// then answers the dialog: a check that failed in here would return before
// answering it, and the program would wait for ever.
void whenSignInShows(std::function<void()> act)
{
    auto *timer = new QTimer;
    timer->setInterval(10);
    auto *waited = new QElapsedTimer;
    waited->start();
    QObject::connect(timer, &QTimer::timeout, [timer, waited, act = std::move(act)] {
        const bool shown = LoginForm && LoginForm->isVisible();
        if (!shown && waited->elapsed() < 60000)
            return;
        timer->stop();
        timer->deleteLater();
        delete waited;
        if (shown)
            act();
    });
    timer->start();
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

QString besideTheProgram() { return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("Marlowin.ini")); }

} // namespace

class TestStartup : public QObject {
    Q_OBJECT
private slots:
    void init() { MessageBoxes::Reset(); }
    void cleanup()
    {
        QDir::setCurrent(m_startedIn);
        QFile::remove(besideTheProgram());
        MessageBoxes::Reset();
    }

    void abandonedSignIn_data()
    {
        QTest::addColumn<bool>("byCancelButton"); // else: the dialog's own close control
        QTest::newRow("取消") << true;
        QTest::newRow("close control") << false;
    }
    void abandonedSignIn()
    {
        QFETCH(bool, byCancelButton);
        Observer observer;
        qApp->installEventFilter(&observer);
        FormatSettings = TFormatSettings{QStringLiteral("d.M.yyyy"), QStringLiteral("d.M.yyyy"), QStringLiteral("h:n"),
                                         QStringLiteral("h:n"), QLatin1Char('.'), QLatin1Char('.')};
        whenSignInShows([&] {
            observer.connected = DM && DM->SQLConnection.Connected();
            if (byCancelButton)
                LoginForm->BitBtn2->click();
            else
                LoginForm->close();
        });
        QCOMPARE(RunProgram(), 0);
        qApp->removeEventFilter(&observer);

        QVERIFY(observer.loginShown);
        QVERIFY(observer.mainHiddenBehindLogin);
        QVERIFY(observer.showMainFormCleared);
        QCOMPARE(observer.database, QStringLiteral("Tesquor"));
        QCOMPARE(observer.caption, QStringLiteral("Qorvane招生摇号系统客户端V1.5"));
        QVERIFY(observer.timerStopped);
        QCOMPARE(observer.timerInterval, 10);
        QCOMPARE(observer.mainShown, 0);
        QVERIFY(!observer.connected);
        QVERIFY(MessageBoxes::History().empty()); // no exit question, no failed call
        QVERIFY(!ServerProxy);
        QCOMPARE(win::RecordedShortDateFormat(), QStringLiteral("yyyy-MM-dd"));
        QCOMPARE(FormatSettings.ShortDateFormat, QStringLiteral("yyyy-MM-dd"));
        QCOMPARE(FormatSettings.LongTimeFormat, QStringLiteral("hh:nn:ss"));
        QCOMPARE(FormatSettings.DateSeparator, QLatin1Char('-'));
        QVERIFY(!MainForm && !LoginForm && !DM);
    }

    void closeRequestAfterDialogLeftStillEnds()
    {
        // A close message still queued when the dialog returns is handled by
        // the message loop, which then stops at once.
        whenSignInShows([] {
            win::PostCloseMessage(MainForm);
            LoginForm->SetModalResult(mrCancel);
        });
        QCOMPARE(RunProgram(), 0);
        QVERIFY(MessageBoxes::History().empty());
    }

    void progressWindowIsAFramelessStrip()
    {
        QProgressBar *bar = ShowProgressWindow(3);
        std::unique_ptr<QWidget> window(bar->parentWidget());
        QVERIFY(window->isVisible());
        QCOMPARE(window->size(), QSize(250, 20));
        QCOMPARE(bar->geometry(), QRect(0, 0, 250, 20));
        QVERIFY(window->windowFlags() & Qt::FramelessWindowHint);
        QPointer<QProgressBar> guard(bar);
        window.reset(); // freeing the window frees its bar
        QVERIFY(guard.isNull());
    }

    // The configuration file is the one beside the program, wherever the
    // program was started from.
    void configurationIsReadBesideTheProgram()
    {
        // Beside the program: a sign-in key the cipher cannot use. In the
        // working folder: no key (the built-in one), and no server at the
        // address either file names.
        QTemporaryDir work;
        QVERIFY(work.isValid());
        const QByteArray server = "[服务器配置]\r\n服务器地址=127.0.0.1\r\n服务器端口=1\r\n";
        QVERIFY(writeFile(besideTheProgram(), server + "登录密钥=short\r\n"));
        QVERIFY(writeFile(work.filePath(QStringLiteral("Marlowin.ini")), server));
        QVERIFY(QDir::setCurrent(work.path()));
        MessageBoxes::SetDefaultAnswer(mrOk);
        whenSignInShows([] {
            LoginForm->Edit1->setText(QStringLiteral("Admin"));
            LoginForm->Edit2->setText(QStringLiteral("secret"));
            LoginForm->BitBtn1->click();
            LoginForm->BitBtn2->click();
        });
        RunProgram();

        QStringList shown;
        for (const ShownMessageBox &box : MessageBoxes::History())
            shown << box.text;
        QCOMPARE(shown.size(), 1);
        QVERIFY2(shown.first().startsWith(QStringLiteral("配置文件Marlowin.ini中“服务器配置”节的“登录密钥”无效")),
                 qPrintable(shown.join(QLatin1Char('\n'))));
    }

private:
    const QString m_startedIn = QDir::currentPath();
};

QTEST_MAIN(TestStartup)
#include "test_startup.moc"
