// The main window against a real server that stops answering (SIGSTOP),
// dies (SIGKILL) or answers an error at a chosen moment: every message says
// what is known of the call that got no answer or the error, and each list's
// record count is of the rows it shows.

#include "tests/dbx/echo_peer.h"
#include "tests/support/signed_in_client.h"
#include "ui/SystemSet.h"

#include <QtTest>
#include <atomic>
#include <csignal>
#include <future>
#include <optional>
#include <set>
#include <sys/socket.h>
#include <thread>

using qv::test::ServerOptions;
using qv::test::ServerProcess;

namespace {

const QString kTitle = QStringLiteral("Qorvane招生摇号系统客户端V1.5");
constexpr int kReplyTimeoutMs = 2000;

// Links the client anew to host:port, with a reply time limit of kReplyTimeoutMs.
void relink(std::uint16_t port)
{
    DisconnectServer();
    DM->SQLConnection.Params().SetValues(QStringLiteral("HostName"), QStringLiteral("127.0.0.1"));
    DM->SQLConnection.Params().SetValues(QStringLiteral("Port"), QString::number(port));
    DM->SQLConnection.Params().SetValues(QStringLiteral("CommunicationTimeout"), QString::number(kReplyTimeoutMs));
    ConnectServer();
}

// Resumes a stopped server after 20 s however the test goes, so that a call
// without a time limit fails the test instead of hanging it.
class ResumeLater {
public:
    explicit ResumeLater(ServerProcess &server)
        : m_thread([&server, done = m_done.get_future()] {
              if (done.wait_for(std::chrono::seconds(20)) == std::future_status::timeout)
                  server.signal(SIGCONT);
          })
    {
    }
    ~ResumeLater()
    {
        m_done.set_value();
        m_thread.join();
    }

private:
    std::promise<void> m_done;
    std::thread m_thread;
};

// Between the client and a real server: passes requests and answers on, and
// stops the server (SIGSTOP) once it has answered a request of the given
// method, before that answer is passed on. The client's next call then
// waits on a stopped server.
class StopAfterAnswer {
public:
    StopAfterAnswer(ServerProcess &server, std::string method)
        : m_server(server), m_method(std::move(method)), m_listen(qv::test::listenOnLoopback(m_port))
    {
        m_thread = std::thread([this] { relay(); });
    }
    ~StopAfterAnswer()
    {
        ::shutdown(m_listen, SHUT_RDWR);
        if (const int fd = m_client.load(); fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
        if (const int fd = m_upstream.load(); fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_listen);
    }
    std::uint16_t port() const { return m_port; }
    bool stopped() const { return m_stopped; }

private:
    void relay()
    {
        try {
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            qv::protocol::Socket client(fd);
            m_client = fd;
            auto upstream = qv::protocol::Socket::connectTo(m_server.host(), m_server.port(), std::chrono::seconds(5));
            m_upstream = upstream.fd();
            for (std::string request; client.receiveFrame(request);) {
                upstream.sendFrame(request);
                const std::string answer = upstream.receiveFrame();
                if (!m_stopped && qv::protocol::decodeRequestFrame(request).method.find(m_method) != std::string::npos) {
                    m_server.signal(SIGSTOP);
                    m_stopped = true;
                }
                client.sendFrame(answer);
            }
        } catch (const std::exception &) {
            // one side went away: the relay ends
        }
    }

    ServerProcess &m_server;
    std::string m_method;
    std::uint16_t m_port = 0;
    int m_listen;
    std::atomic<int> m_client{-1}, m_upstream{-1};
    std::atomic<bool> m_stopped{false};
    std::thread m_thread;
};

bool buttonsHalted(const TMainForm &f)
{
    return f.BitBtn212->text() == QStringLiteral("选中摇号") && !f.BitBtn212->isEnabled() && !f.BitBtn213->isEnabled()
        && !f.BitBtn221->isEnabled() && !f.BitBtn222->isEnabled() && !f.Timer1->Enabled();
}

// Each list's record count is of the rows its grid shows.
void checkCountsMatchTheGrids(const TMainForm &form)
{
    QCOMPARE(form.Panel12->text(), QStringLiteral("记录数：%1").arg(form.DBGridEh1->model()->rowCount()));
    QCOMPARE(form.Panel32->text(), QStringLiteral("记录数：%1").arg(form.DBGridEh2->model()->rowCount()));
}

// The one box shown: the default handler's report of the given message.
void checkReported(const QString &message)
{
    QCOMPARE(MessageBoxes::History().size(), size_t(1));
    const ShownMessageBox &box = MessageBoxes::History().back();
    QCOMPARE(box.text, message + QLatin1Char('.'));
    QCOMPARE(box.caption, kTitle);
    QCOMPARE(box.type, TMsgDlgType::mtError);
}

// A draw started on a signed-in client and ticked until a batch shows.
void startDraw(TMainForm &form)
{
    form.BitBtn212->click();
    QTRY_VERIFY_WITH_TIMEOUT(shownIds(form).size() == 3, 5000);
}

} // namespace

class TestNoAnswer : public QObject {
    Q_OBJECT
private slots:
    // The recording's answer never comes: whether the batch is stored is
    // not known, and the message says where to look.
    void recordingWithoutAnswer_data()
    {
        QTest::addColumn<bool>("hang"); // stopped, else killed
        QTest::addColumn<QString>("message");
        QTest::newRow("server hangs") << true
                                      << QStringLiteral("服务器在2秒内没有应答，已断开与服务器的连接，无法确认这批摇号结果是否已记录。"
                                                        "关闭本提示后，请先记下屏幕中间的这批摇号码（重新启动后不再显示，别处也没有保存），"
                                                        "再检查服务器是否正常运行，然后重新启动本程序并登录，"
                                                        "将记下的摇号码与“获得派位”名单核对");
        QTest::newRow("server dies") << false
                                     << QStringLiteral("与服务器的连接已中断，无法确认这批摇号结果是否已记录。"
                                                       "关闭本提示后，请先记下屏幕中间的这批摇号码（重新启动后不再显示，别处也没有保存），"
                                                       "再检查网络和服务器是否正常运行，然后重新启动本程序并登录，"
                                                       "将记下的摇号码与“获得派位”名单核对");
    }
    void recordingWithoutAnswer()
    {
        QFETCH(bool, hang);
        QFETCH(QString, message);
        ServerProcess server(ServerOptions{.applicants = 8});
        server.exec("update SystemSet set StartValue='3' where SetName='ShakNum'");
        SignedInClient client(server);
        TMainForm &form = *client.form;
        relink(server.port());
        startDraw(form);
        const QString shown = form.Label1->text();

        std::optional<ResumeLater> resume;
        if (hang) {
            resume.emplace(server);
            server.signal(SIGSTOP);
        } else {
            server.kill();
        }
        form.BitBtn212->click();

        checkReported(message);
        QVERIFY2(buttonsHalted(form), qPrintable(drawState(form)));
        QCOMPARE(form.Label1->text(), shown); // the batch stays on screen
        QCOMPARE(form.Panel12->text(), QStringLiteral("记录数：8")); // not reloaded
        checkCountsMatchTheGrids(form);
    }

    // The batch is recorded (its answer was ok) and the reload that follows
    // gets no answer: the message says that the batch stands.
    void reloadWithoutAnswerAfterARecordedBatch()
    {
        ServerProcess server(ServerOptions{.applicants = 8});
        server.exec("update SystemSet set StartValue='3' where SetName='ShakNum'");
        SignedInClient client(server);
        TMainForm &form = *client.form;
        StopAfterAnswer relay(server, "RemExeSqlCmd");
        relink(relay.port());
        startDraw(form);
        const std::set<int> shown = shownIds(form);

        const ResumeLater resume(server);
        form.BitBtn212->click();

        QVERIFY(relay.stopped());
        checkReported(QStringLiteral("这批摇号结果已记录，但重新载入名单时服务器在2秒内没有应答，已断开与服务器的连接。"
                                     "请检查服务器是否正常运行，然后重新启动本程序并登录，“获得派位”名单中会显示这批摇号码"));
        QCOMPARE(placedIds(server), shown);
        QVERIFY2(buttonsHalted(form), qPrintable(drawState(form)));
        // The waiting list's load failed and left it empty: its count says so.
        QCOMPARE(form.DBGridEh1->model()->rowCount(), 0);
        QCOMPARE(form.Panel12->text(), QStringLiteral("记录数：0"));
        checkCountsMatchTheGrids(form);
    }

    // The batch is recorded (its answer was ok) and the reload that follows
    // is answered an error (the waiting list has grown beyond the server's
    // memory budget): the message says first that the batch stands, then
    // the server's answer, then what to do.
    void reloadAnsweredAnErrorAfterARecordedBatch()
    {
        ServerProcess server(ServerOptions{.applicants = 8, .serveArgs = {"--max-memory", "1"}});
        server.exec("update SystemSet set StartValue='3' where SetName='ShakNum'");
        SignedInClient client(server);
        TMainForm &form = *client.form;
        startDraw(form);
        const std::set<int> shown = shownIds(form);
        server.exec("with recursive n(i) as (select 1 union all select i + 1 from n where i < 40000) "
                    "insert into UserInfo(LoginID, UserName, UserPwd, UserType, CurState, RegSchoolID) "
                    "select printf('99010720170101%04d', i), '新考生', '', '普通帐户', '审核通过', 1 from n");

        form.BitBtn212->click();

        QCOMPARE(placedIds(server), shown);
        QCOMPARE(MessageBoxes::History().size(), size_t(1));
        const ShownMessageBox &box = MessageBoxes::History().back();
        QVERIFY2(box.text.startsWith(QStringLiteral("这批摇号结果已记录，但重新载入名单时出错：“服务器内存不足")),
                 qPrintable(box.text));
        QVERIFY2(box.text.endsWith(
                     QStringLiteral("”。请稍后重新启动本程序并登录，“获得派位”名单中会显示这批摇号码.")),
                 qPrintable(box.text));
        QCOMPARE(box.caption, kTitle);
        QCOMPARE(box.type, TMsgDlgType::mtError);
        QVERIFY(buttonsHalted(form));
        checkCountsMatchTheGrids(form);
    }

    // 完成摇号 and saving 摇号设置 without an answer: the message names the
    // action and where to see whether it was carried out.
    void finishWithoutAnswer()
    {
        ServerProcess server(ServerOptions{.applicants = 8});
        SignedInClient client(server);
        TMainForm &form = *client.form;
        relink(server.port());
        const ResumeLater resume(server);
        server.signal(SIGSTOP);

        form.BitBtn213->click(); // the confirmation is answered OK

        QCOMPARE(MessageBoxes::History().size(), size_t(2));
        QCOMPARE(MessageBoxes::History().back().text,
                 QStringLiteral("服务器在2秒内没有应答，已断开与服务器的连接，无法确认完成摇号是否已执行。"
                                "请检查服务器是否正常运行，然后重新启动本程序并登录，查看“待摇名单”："
                                "名单已空，说明完成摇号已执行；名单中仍有人，请再点击一次“完成摇号”."));
        QCOMPARE(MessageBoxes::History().back().caption, kTitle);
    }
    void settingsSaveWithoutAnswer()
    {
        ServerProcess server(ServerOptions{.applicants = 8});
        SignedInClient client(server);
        relink(server.port());
        TSystemSetForm dialog;
        dialog.show();
        const ResumeLater resume(server);
        server.signal(SIGSTOP);

        dialog.BitBtn1->click();

        checkReported(QStringLiteral("服务器在2秒内没有应答，已断开与服务器的连接，无法确认摇号设置是否已保存。"
                                     "关闭本提示后，请先记下对话框中的三项设置，再检查服务器是否正常运行，然后重新启动本程序并登录，"
                                     "打开“摇号设置”，核对每批摇号数量、摇号显示速度和打印派位标题是否与记下的相同"));
        QVERIFY(dialog.isVisible()); // the dialog stays open with the values
    }

    // Reads after the server died change nothing: the message says that the
    // link is lost and what to do, never that an operation may have been done.
    void readsAfterTheServerDied()
    {
        ServerProcess server(ServerOptions{.applicants = 8});
        SignedInClient client(server);
        TMainForm &form = *client.form;
        server.kill();

        Guard([&] { form.FormShow(); }); // the lists' reload
        checkReported(QStringLiteral("与服务器的连接已中断。请检查网络和服务器是否正常运行，然后重新启动本程序并登录"));
        QCOMPARE(form.Panel12->text(), QStringLiteral("记录数：0"));
        checkCountsMatchTheGrids(form);

        // Later calls find the link broken and send nothing.
        const QString notSent =
            QStringLiteral("与服务器的连接已断开。请检查网络和服务器是否正常运行，然后重新启动本程序并登录.");
        QTimer closeSettings;
        QObject::connect(&closeSettings, &QTimer::timeout, [] {
            if (SystemSetForm && SystemSetForm->isVisible())
                SystemSetForm->close();
        });
        closeSettings.start(10);
        form.BitBtn211->click(); // 摇号设置
        closeSettings.stop();
        QCOMPARE(MessageBoxes::History().size(), size_t(2));
        QCOMPARE(MessageBoxes::History().back().text, notSent);

        form.BitBtn212->click(); // 开始摇号
        QCOMPARE(MessageBoxes::History().size(), size_t(3));
        QCOMPARE(MessageBoxes::History().back().text, notSent);
        QCOMPARE(form.BitBtn212->text(), QStringLiteral("开始摇号"));
        QVERIFY(!form.Timer1->Enabled());
    }
};

QTEST_MAIN(TestNoAnswer)
#include "test_no_answer.moc"
