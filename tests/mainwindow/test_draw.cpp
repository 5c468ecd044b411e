// The main window against a real server: the lists, a whole draw from start
// to the recorded batch, its failure paths, finishing the draw and the exit
// question.

#include "tests/support/signed_in_client.h"
#include "platform/dbx/DBXCommon.h"
#include "ui/About.h"

#include <QElapsedTimer>
#include <QtTest>
#include <csignal>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

using qv::test::ServerOptions;
using qv::test::ServerProcess;

namespace {

// The real generator, counting its reseeds (one per tick).
class CountingGenerator : public ClockSeededGenerator {
public:
    void Reseed() override
    {
        ++ticks;
        ClockSeededGenerator::Reseed();
    }
    int ticks = 0;
};

CountingGenerator &useCountingGenerator(TMainForm &form)
{
    auto generator = std::make_unique<CountingGenerator>();
    auto &ref = *generator;
    form.Generator = std::move(generator);
    return ref;
}

bool buttonsIdle(const TMainForm &f)
{
    return f.BitBtn212->text() == QStringLiteral("开始摇号") && f.BitBtn212->isEnabled() && f.BitBtn213->isEnabled()
        && f.BitBtn221->isEnabled() && f.BitBtn222->isEnabled() && !f.Timer1->Enabled();
}

bool buttonsHalted(const TMainForm &f)
{
    return f.BitBtn212->text() == QStringLiteral("选中摇号") && !f.BitBtn212->isEnabled() && !f.BitBtn213->isEnabled()
        && !f.BitBtn221->isEnabled() && !f.BitBtn222->isEnabled() && !f.Timer1->Enabled()
        && f.BitBtn211->isEnabled() && f.BitBtn223->isEnabled();
}

void runTicks(CountingGenerator &generator, int ticks)
{
    const int until = generator.ticks + ticks;
    QTRY_VERIFY_WITH_TIMEOUT(generator.ticks >= until, 5000);
}

// A signed-in client on a demo server with 8 applicants, its draw started
// and ticked twice.
struct RunningDraw {
    ServerProcess server{ServerOptions{.applicants = 8}};
    SignedInClient client{server};
    TMainForm &form = *client.form;
    CountingGenerator &generator = useCountingGenerator(form);

    RunningDraw()
    {
        form.BitBtn212->click();
        runTicks(generator, 2);
    }
};

int commandsMade()
{
    return DM->SQLConnection.DBXConnection()->CommandsCreated();
}

// How many requests of any method but RemLoginCheck the server has answered
// on the client's connection. The server logs a request once it is answered
// and before it reads the next, so the barrier call makes the log complete.
int requestsAnswered(const ServerProcess &server)
{
    QString ignored;
    ServerProxy->RemLoginCheck(ignored);
    int n = 0;
    std::istringstream log(server.log());
    for (std::string line; std::getline(log, line);)
        if (line.rfind("TServerMethods1.Rem", 0) == 0 && line.find("RemLoginCheck") == std::string::npos)
            ++n;
    return n;
}

// The real generator, its indexes recorded per tick.
class RecordingGenerator : public ClockSeededGenerator {
public:
    void Reseed() override
    {
        counts.clear();
        indexes.clear();
        ClockSeededGenerator::Reseed();
    }
    int NextIndex(int n) override
    {
        counts.push_back(n);
        indexes.push_back(ClockSeededGenerator::NextIndex(n));
        return indexes.back();
    }
    std::vector<int> counts, indexes;
};

// A double click as the window system delivers it: press, release, then a
// double-click press and its release, with no event dispatched between.
void doubleClick(QWidget *button)
{
    const QPointF at = QRectF(button->rect()).center();
    const QPointF global = button->mapToGlobal(at);
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick,
                              QEvent::MouseButtonRelease}) {
        QMouseEvent event(type, at, global, Qt::LeftButton,
                          type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(button, &event);
    }
}

// A click as the window system delivers it: a press and a release, stamped
// with the time at which the person clicked (the window system's clock, in
// milliseconds). Made ahead, so that another thread can post it.
class StampedClick {
public:
    explicit StampedClick(QWidget *button) : m_button(button)
    {
        const QPointF at = QRectF(button->rect()).center();
        const QPointF global = button->mapToGlobal(at);
        m_press = std::make_unique<QMouseEvent>(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton,
                                                Qt::NoModifier);
        m_release = std::make_unique<QMouseEvent>(QEvent::MouseButtonRelease, at, global, Qt::LeftButton,
                                                  Qt::NoButton, Qt::NoModifier);
    }
    // Handled at once.
    void send(quint64 timestamp)
    {
        for (QMouseEvent *event : {m_press.get(), m_release.get()}) {
            event->setTimestamp(timestamp);
            QApplication::sendEvent(m_button, event);
        }
    }
    // Left in the queue until the window takes its events.
    void post(quint64 timestamp)
    {
        for (QMouseEvent *event : {m_press.release(), m_release.release()}) {
            event->setTimestamp(timestamp);
            QCoreApplication::postEvent(m_button, event);
        }
    }

private:
    QWidget *m_button;
    std::unique_ptr<QMouseEvent> m_press, m_release;
};

QStringList waitingNumbers()
{
    QStringList numbers;
    for (int i = 0; i < DM->UserInfo1->RecordCount(); ++i)
        numbers << DM->UserInfo1->FieldValueAt(i, *DM->UserInfo1ShakNo).toString();
    return numbers;
}

} // namespace

class TestDraw : public QObject {
    Q_OBJECT
private slots:
    void listsAreLoadedWhenShown()
    {
        ServerProcess server(ServerOptions{.applicants = 30});
        server.exec("update UserInfo set CurState='获得派位' where UserID in (5, 7);"
                    "update UserInfo set CurState='未获得派位' where UserID=9;"
                    "insert into UserInfo(UserID,LoginID,UserName,UserType,CurState,RegSchoolID) "
                    "values (900,'X','其他校','普通帐户','审核通过',2)");
        SignedInClient client(server);
        // 30 applicants (ids 3..32) less the two placed and the one not placed;
        // never the manager, Guest or another school's applicant.
        QCOMPARE(DM->UserInfo1->RecordCount(), 27);
        QCOMPARE(client.form->Panel12->text(), QStringLiteral("记录数：27"));
        QCOMPARE(client.form->Panel32->text(), QStringLiteral("记录数：2"));
        DM->UserInfo1->First();
        QCOMPARE(DM->UserInfo1ShakNo->AsString(), QStringLiteral("00032")); // highest id first
        DM->UserInfo2->First();
        QCOMPARE(DM->UserInfo2ShakNo->AsString(), QStringLiteral("00007"));
        QCOMPARE(client.form->DBGridEh1->model()->rowCount(), 27);
        QCOMPARE(client.form->DBGridEh1->model()->index(1, 0).data().toString(), QStringLiteral("00031"));
        QVERIFY(MessageBoxes::History().empty());
    }

    void drawRecordsExactlyTheShownBatch()
    {
        ServerProcess server(ServerOptions{.applicants = 40});
        server.exec("update SystemSet set StartValue='4' where SetName='ShakNum';"
                    "update SystemSet set StartValue='高速' where SetName='ShakSpeed';"
                    "update UserInfo set UpdateDate='2000-01-01 00:00:00'");
        SignedInClient client(server);
        TMainForm &form = *client.form;
        auto &generator = useCountingGenerator(form);

        form.BitBtn212->click();
        QCOMPARE(CurShakNum, 4);
        QCOMPARE(CurShakSpeed, QStringLiteral("高速"));
        QCOMPARE(form.Timer1->Interval(), 1);
        QCOMPARE(form.BitBtn212->text(), QStringLiteral("选中摇号"));
        QVERIFY(form.BitBtn212->isEnabled() && !form.BitBtn213->isEnabled() && !form.BitBtn221->isEnabled()
                && !form.BitBtn222->isEnabled() && form.BitBtn211->isEnabled() && form.BitBtn223->isEnabled());

        runTicks(generator, 20);
        QCOMPARE(DisplayLines(form.Label1->text()).size(), 4);
        QCOMPARE(shownIds(form).size(), size_t(4));
        QVERIFY(form.Label1->isVisible());
        // Ticks touch neither the waiting list nor the server.
        QCOMPARE(DM->UserInfo1->RecordCount(), 40);
        QVERIFY(placedIds(server).empty());

        form.BitBtn212->click();
        const std::set<int> shown = shownIds(form);
        QCOMPARE(placedIds(server), shown);
        for (int id : shown) {
            const std::string when = server.scalar("select UpdateDate from UserInfo where UserID=" + std::to_string(id));
            QVERIFY2(when > "2020", when.c_str());
        }
        QCOMPARE(server.scalar("select count(*) from UserInfo where UpdateDate='2000-01-01 00:00:00'"), "38");
        QCOMPARE(form.Panel12->text(), QStringLiteral("记录数：36"));
        QCOMPARE(form.Panel32->text(), QStringLiteral("记录数：4"));
        QVERIFY2(buttonsIdle(form), qPrintable(drawState(form)));
        QVERIFY(SqlList.empty());
        QVERIFY(MessageBoxes::History().empty()); // no message after a successful recording
    }

    void startReadsTheSettingsAnew_data()
    {
        QTest::addColumn<QString>("batch");
        QTest::addColumn<QString>("speed");
        QTest::addColumn<int>("shakNum");
        QTest::addColumn<int>("interval");
        QTest::newRow("defaults") << "10" << "中速" << 10 << 10;
        QTest::newRow("not an integer, slow") << "abc" << "低速" << 10 << 100;
        QTest::newRow("blanks before, speed with blank") << "  12" << "低速 " << 12 << 10;
        QTest::newRow("fraction, unknown speed") << "10.5" << "fast" << 10 << 10;
    }
    void startReadsTheSettingsAnew()
    {
        QFETCH(QString, batch);
        QFETCH(QString, speed);
        QFETCH(int, shakNum);
        QFETCH(int, interval);
        ServerProcess server(ServerOptions{.applicants = 5});
        server.exec("update SystemSet set StartValue='" + batch.toStdString() + "' where SetName='ShakNum';"
                    "update SystemSet set StartValue='" + speed.toStdString() + "' where SetName='ShakSpeed';");
        SignedInClient client(server);
        client.form->BitBtn212Click();
        QCOMPARE(CurShakNum, shakNum);
        QCOMPARE(CurShakSpeed, speed);
        QCOMPARE(client.form->Timer1->Interval(), interval);
        client.form->Timer1->SetEnabled(false);
    }

    void zeroBatchAndEmptyListRecordNothing_data()
    {
        QTest::addColumn<QString>("batch");
        QTest::addColumn<int>("applicants");
        QTest::newRow("batch 0") << "0" << 5;
        QTest::newRow("negative batch") << "-2" << 5;
        QTest::newRow("empty waiting list") << "10" << 0;
    }
    void zeroBatchAndEmptyListRecordNothing()
    {
        QFETCH(QString, batch);
        QFETCH(int, applicants);
        ServerProcess server(ServerOptions{.applicants = applicants});
        server.exec("update SystemSet set StartValue='" + batch.toStdString() + "' where SetName='ShakNum'");
        SignedInClient client(server);
        auto &generator = useCountingGenerator(*client.form);
        client.form->BitBtn212->click();
        runTicks(generator, 3);
        QCOMPARE(client.form->Label1->text(), QString());
        const int commandsBefore = commandsMade();
        client.form->BitBtn212->click();
        QCOMPARE(commandsMade(), commandsBefore); // no RemExeSqlCmd made
        QVERIFY2(buttonsIdle(*client.form), qPrintable(drawState(*client.form)));
        QVERIFY(placedIds(server).empty());
    }

    // Every tick draws from a fresh copy of the waiting list and deletes each
    // pick from that copy: its batch is the one that the same indexes give on
    // a plain list, so no applicant appears twice and the copy shrinks by one
    // at every pick. The working copy is the real dataset, not a stand-in.
    void everyTickDrawsDistinctRowsFromTheWorkingCopy_data()
    {
        QTest::addColumn<QString>("batch");
        QTest::addColumn<int>("drawn");
        QTest::newRow("10 of 30") << "10" << 10;
        QTest::newRow("the whole list") << "30" << 30;
        QTest::newRow("more than the list") << "45" << 30;
    }
    void everyTickDrawsDistinctRowsFromTheWorkingCopy()
    {
        QFETCH(QString, batch);
        QFETCH(int, drawn);
        ServerProcess server(ServerOptions{.applicants = 30});
        server.exec("update SystemSet set StartValue='" + batch.toStdString() + "' where SetName='ShakNum'");
        SignedInClient client(server);
        TMainForm &form = *client.form;
        auto generator = std::make_unique<RecordingGenerator>();
        RecordingGenerator &recorded = *generator;
        form.Generator = std::move(generator);
        const QStringList waiting = waitingNumbers();
        QCOMPARE(waiting.size(), 30);

        form.BitBtn212->click();
        form.Timer1->SetEnabled(false); // the test runs the ticks itself
        for (int tick = 0; tick < 100; ++tick) {
            form.Timer1Timer();
            const QStringList shown = DisplayLines(form.Label1->text());
            QCOMPARE(shown.size(), drawn);
            QCOMPARE(QSet<QString>(shown.begin(), shown.end()).size(), drawn);
            std::vector<int> shrinking;
            for (int i = 0; i < drawn; ++i)
                shrinking.push_back(30 - i);
            QCOMPARE(recorded.counts, shrinking);
            QStringList plain = waiting, expected;
            for (int r : recorded.indexes)
                expected << plain.takeAt(r);
            QCOMPARE(shown, expected);
            QVERIFY(!DM->UserInfo->Active());
            QCOMPARE(waitingNumbers(), waiting); // the list itself is untouched
        }
    }

    // A stop before this draw's first tick (a double click on the button)
    // records nothing: no call, the display as it was, back to idle.
    void stopBeforeTheFirstTickRecordsNothing_data()
    {
        QTest::addColumn<bool>("afterEarlierStop");
        QTest::addColumn<bool>("byDoubleClick");
        QTest::newRow("right after sign-in, double click") << false << true;
        QTest::newRow("right after sign-in, two clicks") << false << false;
        QTest::newRow("after an earlier stop, double click") << true << true;
    }
    void stopBeforeTheFirstTickRecordsNothing()
    {
        QFETCH(bool, afterEarlierStop);
        QFETCH(bool, byDoubleClick);
        ServerProcess server(ServerOptions{.applicants = 8});
        server.exec("update SystemSet set StartValue='2' where SetName='ShakNum'");
        SignedInClient client(server);
        TMainForm &form = *client.form;
        auto &generator = useCountingGenerator(form);
        server.exec("update UserInfo set UpdateDate='2000-01-01 00:00:00'");
        std::set<int> placedBefore;
        if (afterEarlierStop) {
            form.BitBtn212->click();
            runTicks(generator, 2);
            form.BitBtn212->click();
            placedBefore = placedIds(server);
            QCOMPARE(placedBefore.size(), size_t(2));
            server.exec("update UserInfo set UpdateDate='2000-01-01 00:00:00'");
        }
        const QString shown = form.Label1->text();
        const bool visible = form.Label1->isVisible();
        const int ticks = generator.ticks;
        const int requests = requestsAnswered(server);

        if (byDoubleClick) {
            doubleClick(form.BitBtn212);
        } else {
            form.BitBtn212->click();
            form.BitBtn212->click();
        }
        QCOMPARE(generator.ticks, ticks); // the stop came before any tick
        QCOMPARE(requestsAnswered(server), requests + 2); // the start's two settings, nothing more
        QVERIFY2(buttonsIdle(form), qPrintable(drawState(form)));
        QCOMPARE(form.Label1->text(), shown);
        QCOMPARE(form.Label1->isVisible(), visible);
        QVERIFY(MessageBoxes::History().empty());
        QCOMPARE(placedIds(server), placedBefore);
        QCOMPARE(server.scalar("select count(*) from UserInfo where UpdateDate<>'2000-01-01 00:00:00'"), "0");

        // The next draw runs and records as usual.
        form.BitBtn212->click();
        runTicks(generator, 2);
        form.BitBtn212->click();
        QCOMPARE(placedIds(server).size(), placedBefore.size() + 2);
        QVERIFY2(buttonsIdle(form), qPrintable(drawState(form)));
    }

    // Clicks on the greyed-out stop while it waits for a slow server reach
    // the window only after the recording; a disabled button takes no input,
    // so they start nothing. A click made after it was enabled again does.
    //
    // The window tells when a click was made from the window system's clock
    // and its own: it takes the clock's time from the last input it handled
    // and counts on from there. Here the window system's clock is `stop`
    // when the stop click is sent and runs with this thread's; the window's
    // view of it lags by the time it took to take that click, which is less
    // than the time until its call waits for the answer. So the clicks are
    // stamped once the call waits, and the server answers only when the
    // window's clock has certainly passed them, whatever the machine's load.
    void clicksOnTheStopWhileItRecordsAreLost()
    {
        using Clock = std::chrono::steady_clock;
        using std::chrono::milliseconds;
        RunningDraw draw;
        auto &[server, client, form, generator] = draw;
        const pid_t gui = pid_t(::syscall(SYS_gettid));
        StampedClick meanwhile[] = {StampedClick(form.BitBtn212), StampedClick(form.BitBtn212)};
        const quint64 apart = 100; // ms between the two clicks
        bool clickedWhileWaiting = false;
        server.signal(SIGSTOP);
        const quint64 stop = 5'000'000;
        const auto stopSent = Clock::now();
        const auto windowSystemTime = [&](Clock::time_point at) {
            return stop + quint64(std::chrono::duration_cast<milliseconds>(at - stopSent).count());
        };
        std::thread person([&] {
            const auto until = Clock::now() + std::chrono::seconds(10);
            while (!(clickedWhileWaiting = waitsForAnAnswer(gui)) && Clock::now() < until)
                std::this_thread::sleep_for(milliseconds(1));
            const auto waiting = Clock::now();
            meanwhile[0].post(windowSystemTime(waiting));
            meanwhile[1].post(windowSystemTime(waiting) + apart);
            // The window's clock lags by less than the time up to `waiting`.
            std::this_thread::sleep_until(waiting + (waiting - stopSent) + milliseconds(apart + 1));
            server.signal(SIGCONT);
        });
        StampedClick(form.BitBtn212).send(stop);
        person.join();
        QVERIFY(clickedWhileWaiting);
        QCOMPARE(placedIds(server).size(), size_t(8));
        QVERIFY2(buttonsIdle(form), qPrintable(drawState(form)));
        const int requests = requestsAnswered(server);

        QCoreApplication::processEvents(); // the clicks made meanwhile arrive
        QVERIFY2(buttonsIdle(form), qPrintable(drawState(form)));
        QCOMPARE(requestsAnswered(server), requests);
        QVERIFY(MessageBoxes::History().empty());

        StampedClick(form.BitBtn212).post(windowSystemTime(Clock::now()) + 1);
        QCoreApplication::processEvents();
        QCOMPARE(form.BitBtn212->text(), QStringLiteral("选中摇号"));
        QVERIFY2(form.Timer1->Enabled(), qPrintable(drawState(form)));
    }

    // A tick that fails (the waiting list's last load failed, so the list is
    // closed, while the connection is up) is reported once and halts the
    // draw; further ticks would only fail again.
    void failingTickReportsOnceAndHalts()
    {
        ServerProcess server(ServerOptions{.applicants = 8});
        SignedInClient client(server);
        TMainForm &form = *client.form;
        server.exec("alter table UserInfo rename column UserName to FullName");
        Guard([&] { form.FormShow(); }); // a reload that fails on the server
        QCOMPARE(MessageBoxes::History().size(), size_t(1));
        QVERIFY(!DM->UserInfo1->Active()); // closed before the failed fetch
        QCOMPARE(form.DBGridEh1->model()->rowCount(), 0);
        QCOMPARE(form.Panel12->text(), QStringLiteral("记录数：0")); // the count is of the rows shown
        QVERIFY(DM->SQLConnection.Connected());
        MessageBoxes::Reset();
        MessageBoxes::SetDefaultAnswer(mrOk);

        form.BitBtn212->click();
        // Thirty ticks' time, however loaded the machine: a timer at the
        // draw's interval, started after the draw's, ticks thirty times.
        int probed = 0;
        QTimer probe;
        probe.setTimerType(Qt::PreciseTimer);
        QObject::connect(&probe, &QTimer::timeout, [&] { ++probed; });
        probe.start(form.Timer1->Interval());
        QTRY_VERIFY_WITH_TIMEOUT(probed >= 30, 60000);
        QCOMPARE(MessageBoxes::History().size(), size_t(1));
        const auto &box = MessageBoxes::History()[0];
        QCOMPARE(box.text, QStringLiteral("数据没有载入，无法进行这项操作。请重新启动本程序并登录."));
        QCOMPARE(box.caption, QStringLiteral("Qorvane招生摇号系统客户端V1.5"));
        QCOMPARE(box.type, TMsgDlgType::mtError);
        QVERIFY2(buttonsHalted(form), qPrintable(drawState(form)));
        QVERIFY(placedIds(server).empty());
    }

    void refusedRecordingHalts()
    {
        RunningDraw draw;
        auto &[server, client, form, generator] = draw;
        server.exec("create trigger locked before update on UserInfo begin select raise(abort, '名单已锁定'); end");
        const QString shown = form.Label1->text();
        form.BitBtn212->click();

        QCOMPARE(MessageBoxes::History().size(), size_t(1));
        const auto &box = MessageBoxes::History()[0];
        QCOMPARE(box.caption, QStringLiteral("Error"));
        QCOMPARE(box.type, TMsgDlgType::mtError);
        QCOMPARE(box.text, RetMsg);
        QVERIFY2(RetMsg.contains(QStringLiteral("名单已锁定")), qPrintable(RetMsg));
        QVERIFY2(buttonsHalted(form), qPrintable(drawState(form)));
        QCOMPARE(form.Label1->text(), shown);
        QCOMPARE(form.Panel12->text(), QStringLiteral("记录数：8")); // not reloaded
        QVERIFY(!SqlList.empty());                                   // left filled after a refusal
        QVERIFY(placedIds(server).empty());
    }

    void serverLostDuringTheDrawHalts()
    {
        RunningDraw draw;
        auto &[server, client, form, generator] = draw;
        server.kill();
        form.BitBtn212->click();
        QCOMPARE(MessageBoxes::History().size(), size_t(1));
        QCOMPARE(MessageBoxes::History()[0].caption, QStringLiteral("Qorvane招生摇号系统客户端V1.5"));
        QCOMPARE(MessageBoxes::History()[0].type, TMsgDlgType::mtError);
        QVERIFY2(buttonsHalted(form), qPrintable(drawState(form)));
        QVERIFY(placedIds(server).empty());
    }

    void ticksGoOnUnderModalDialogs()
    {
        RunningDraw draw;
        auto &[server, client, form, generator] = draw;
        // The about box, modal, closes itself once five ticks ran beneath it.
        const int before = generator.ticks;
        int ticksWhileOpen = 0;
        QElapsedTimer waited;
        waited.start();
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (!AboutBox)
                return;
            ticksWhileOpen = generator.ticks - before;
            if (ticksWhileOpen >= 5 || waited.elapsed() > 10000)
                AboutBox->close();
        });
        poll.start(5);
        form.BitBtn223->click();
        poll.stop();
        QVERIFY(ticksWhileOpen >= 5);

        // And under the exit question, answered Cancel: the window stays and the draw goes on.
        MessageBoxes::SetNextAnswer(mrCancel);
        form.close();
        QVERIFY(form.isVisible());
        QCOMPARE(MessageBoxes::History().back().text, QStringLiteral("您确定要退出招生摇号系统客户端吗？"));
        QCOMPARE(MessageBoxes::History().back().caption, QStringLiteral("退出系统"));
        runTicks(generator, 3);
        QVERIFY(form.Timer1->Enabled());
        QVERIFY(!Application->Terminated());

        MessageBoxes::SetNextAnswer(mrOk);
        form.close();
        QVERIFY(!form.isVisible());
        QVERIFY(Application->Terminated());
        QVERIFY(placedIds(server).empty()); // the batch on screen is not recorded
    }

    void finishTheDraw_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("refuse");
        QTest::newRow("cancel") << int(mrCancel) << false;
        QTest::newRow("ok") << int(mrOk) << false;
        QTest::newRow("ok, refused") << int(mrOk) << true;
    }
    void finishTheDraw()
    {
        QFETCH(int, answer);
        QFETCH(bool, refuse);
        ServerProcess server(ServerOptions{.applicants = 6});
        server.exec("update UserInfo set CurState='获得派位' where UserID=3;"
                    "insert into UserInfo(UserID,LoginID,UserName,UserType,CurState,RegSchoolID) "
                    "values (900,'X','其他校','普通帐户','审核通过',2)");
        SignedInClient client(server);
        TMainForm &form = *client.form;
        form.Label1->setText(QStringLiteral("00004"));
        if (refuse)
            server.exec("create trigger locked before update on UserInfo begin select raise(abort, '名单已锁定'); end");

        MessageBoxes::SetNextAnswer(answer);
        form.BitBtn213->click();
        const auto &history = MessageBoxes::History();
        QCOMPARE(history.front().text, QStringLiteral("完成摇号将把'审核通过'状态更改为'未获得派位'状态，您确定吗？"));
        QCOMPARE(history.front().caption, QStringLiteral("确认"));
        QCOMPARE(history.front().type, TMsgDlgType::mtConfirmation);
        QCOMPARE(history.front().buttons, TMsgButtons::OKCancel);

        const std::string waitingOfSchool1 = "select count(*) from UserInfo where RegSchoolID=1 and CurState='审核通过'";
        if (answer == mrCancel) {
            QCOMPARE(history.size(), size_t(1));
            QCOMPARE(form.Label1->text(), QStringLiteral("00004"));
            QCOMPARE(server.scalar(waitingOfSchool1), "7"); // 5 applicants, Admin, Guest
            return;
        }
        QCOMPARE(form.Label1->text(), QString());
        QCOMPARE(history.size(), size_t(2));
        if (refuse) {
            QCOMPARE(history[1].caption, QStringLiteral("Error"));
            QVERIFY(history[1].text.contains(QStringLiteral("名单已锁定")));
            QCOMPARE(form.Panel12->text(), QStringLiteral("记录数：5"));
            QCOMPARE(server.scalar(waitingOfSchool1), "7");
        } else {
            QCOMPARE(history[1].caption, QStringLiteral("提示"));
            QCOMPARE(history[1].type, TMsgDlgType::mtInformation);
            QCOMPARE(history[1].text, RetMsg);
            QCOMPARE(form.Panel12->text(), QStringLiteral("记录数：0"));
            QCOMPARE(form.Panel32->text(), QStringLiteral("记录数：1"));
            QCOMPARE(server.scalar(waitingOfSchool1), "0");
            // The manager and Guest change too; the other school does not.
            QCOMPARE(server.scalar("select CurState from UserInfo where LoginID='Admin'"), "未获得派位");
            QCOMPARE(server.scalar("select CurState from UserInfo where LoginID='Guest'"), "未获得派位");
            QCOMPARE(server.scalar("select CurState from UserInfo where UserID=900"), "审核通过");
            QCOMPARE(server.scalar("select CurState from UserInfo where UserID=3"), "获得派位");
        }
        QVERIFY(form.BitBtn213->isEnabled()); // the finish changes no button
    }
};

QTEST_MAIN(TestDraw)
#include "test_draw.moc"
