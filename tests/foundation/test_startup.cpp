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

} // namespace

class TestStartup : public QObject {
    Q_OBJECT
private slots:
    void init() { MessageBoxes::Reset(); }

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
        QTimer::singleShot(50, [&] {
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
        QTimer::singleShot(50, [] {
            win::PostCloseMessage(MainForm);
            LoginForm->SetModalResult(mrCancel);
        });
        QCOMPARE(RunProgram(), 0);
        QVERIFY(MessageBoxes::History().empty());
    }

    void progressWindowFillsStepByStep()
    {
        QProgressBar *bar = ShowProgressWindow(3);
        std::unique_ptr<QWidget> window(bar->parentWidget());
        QVERIFY(window->isVisible());
        QCOMPARE(window->size(), QSize(250, 20));
        QCOMPARE(bar->geometry(), QRect(0, 0, 250, 20));
        QVERIFY(window->windowFlags() & Qt::FramelessWindowHint);
        QCOMPARE(bar->value(), 0);
        for (int i = 0; i < 3; ++i)
            bar->setValue(bar->value() + 1);
        QCOMPARE(bar->value(), bar->maximum());
        QPointer<QProgressBar> guard(bar);
        window.reset(); // freeing the window frees its bar
        QVERIFY(guard.isNull());
    }

    void appPathHasNoTrailingSeparator()
    {
        QTimer::singleShot(50, [] {
            QVERIFY(!AppPath.isEmpty());
            QVERIFY(AppPath == QStringLiteral("/") || !AppPath.endsWith(QLatin1Char('/')));
            QCOMPARE(AppPath, QCoreApplication::applicationDirPath());
            LoginForm->BitBtn2->click();
        });
        RunProgram();
    }
};

QTEST_MAIN(TestStartup)
#include "test_startup.moc"
