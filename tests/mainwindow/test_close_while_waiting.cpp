// The main window on a real X display: a close request (the window's close
// control, as a window manager sends it: WM_DELETE_WINDOW) made while the
// window waits on a hung server is not lost. The error box comes first, then
// the exit question, answered as at any other time.

#include "tests/support/signed_in_client.h"

#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QtTest>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <xcb/xcb.h>

using qv::test::ServerOptions;
using qv::test::ServerProcess;

namespace {

const QString kExitQuestion = QStringLiteral("您确定要退出招生摇号系统客户端吗？");

// A request to the window's client to close it, sent through the X server
// as a window manager sends it when its close control is clicked. The link
// to the X server and the names it needs are made ahead, so that sending
// takes one round trip.
class CloseRequest {
public:
    explicit CloseRequest(WId window) : m_x(xcb_connect(nullptr, nullptr))
    {
        m_event.response_type = XCB_CLIENT_MESSAGE;
        m_event.format = 32;
        m_event.window = xcb_window_t(window);
        m_event.type = atom("WM_PROTOCOLS");
        m_event.data.data32[0] = atom("WM_DELETE_WINDOW");
        m_event.data.data32[1] = XCB_CURRENT_TIME;
    }
    ~CloseRequest() { xcb_disconnect(m_x); }
    CloseRequest(const CloseRequest &) = delete;
    CloseRequest &operator=(const CloseRequest &) = delete;

    // Returns once the X server has passed the request on.
    void Send()
    {
        xcb_send_event(m_x, 0, m_event.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&m_event));
        std::free(xcb_get_input_focus_reply(m_x, xcb_get_input_focus(m_x), nullptr)); // a round trip
    }

private:
    xcb_atom_t atom(const char *name)
    {
        xcb_intern_atom_reply_t *reply =
            xcb_intern_atom_reply(m_x, xcb_intern_atom(m_x, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : XCB_ATOM_NONE;
        std::free(reply);
        return atom;
    }

    xcb_connection_t *m_x;
    xcb_client_message_event_t m_event{};
};

} // namespace

class TestCloseWhileWaiting : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"), "runs on an X display");
    }

    void closeRequestFollowsTheErrorBox_data()
    {
        QTest::addColumn<int>("answer"); // to the exit question
        QTest::newRow("cancel") << int(mrCancel);
        QTest::newRow("ok") << int(mrOk);
    }
    void closeRequestFollowsTheErrorBox()
    {
        QFETCH(int, answer);
        ServerProcess server(ServerOptions{.applicants = 5});
        SignedInClient client(server);
        TMainForm &form = *client.form;
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        DisconnectServer();
        DM->SQLConnection.Params().SetValues(QStringLiteral("CommunicationTimeout"), QStringLiteral("1500"));
        ConnectServer();

        // The person answers each box once it is on screen (or after 5 s):
        // OK to the error, the case's answer to the exit question.
        MessageBoxes::SetDefaultAnswer(std::nullopt);
        QTimer person;
        QPointer<QMessageBox> seen;
        QElapsedTimer seenFor;
        QObject::connect(&person, &QTimer::timeout, [&, answer] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            if (box != seen) {
                seen = box;
                seenFor.start();
            }
            if (!(box->windowHandle() && box->windowHandle()->isExposed()) && seenFor.elapsed() < 5000)
                return;
            if (box->text() == kExitQuestion && answer == mrCancel)
                box->escapeButton()->click();
            else
                box->buttons().first()->click();
        });
        person.start(20);

        // The close request is made while the start's first read waits on
        // the stopped server; the server resumes after 10 s however the test goes.
        // The request counts once it has been passed on while the window
        // still waits.
        const pid_t gui = pid_t(::syscall(SYS_gettid));
        CloseRequest closeRequest(form.windowHandle()->winId());
        std::promise<void> ended;
        bool closeRequested = false;
        std::thread closer([&, done = ended.get_future()] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!waitsForAnAnswer(gui) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (waitsForAnAnswer(gui)) {
                closeRequest.Send();
                closeRequested = waitsForAnAnswer(gui);
            }
            if (done.wait_until(until) == std::future_status::timeout)
                server.signal(SIGCONT);
        });
        server.signal(SIGSTOP);
        form.BitBtn212->click(); // 开始摇号
        ended.set_value();
        closer.join();
        QVERIFY(closeRequested);

        QTRY_VERIFY_WITH_TIMEOUT(MessageBoxes::History().size() >= 2, 5000);
        person.stop();
        const auto &history = MessageBoxes::History();
        QCOMPARE(history.size(), size_t(2));
        QCOMPARE(history[0].text, QStringLiteral("服务器在1.5秒内没有应答，已断开与服务器的连接。"
                                                 "请检查服务器是否正常运行，然后重新启动本程序并登录."));
        QCOMPARE(history[0].type, TMsgDlgType::mtError);
        QCOMPARE(history[1].text, kExitQuestion);
        QCOMPARE(history[1].caption, QStringLiteral("退出系统"));
        QCOMPARE(Application->Terminated(), answer == mrOk);
        QCOMPARE(form.isVisible(), answer == mrCancel);
        server.signal(SIGCONT);
    }
};

QTEST_MAIN(TestCloseWhileWaiting)
#include "test_close_while_waiting.moc"
