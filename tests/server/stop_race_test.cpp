// Requests that meet the stop signal. One that has reached the server when
// it stops is answered (run, or "服务器正在关闭，本次操作未执行，请在服务器重新启动后重新启动本程序并登录"); one
// that crosses the server closing its connection finds the connection
// closed. None is met with a reset.

#include "tests/server/wire.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <memory>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

const std::string kShuttingDown = "服务器正在关闭，本次操作未执行，请在服务器重新启动后重新启动本程序并登录";

enum class Outcome { Answered, ShuttingDown, Closed, Reset, OtherError, Silent };

const char *name(Outcome o) {
    switch (o) {
    case Outcome::Answered: return "answered";
    case Outcome::ShuttingDown: return "told the server stops";
    case Outcome::Closed: return "closed";
    case Outcome::Reset: return "reset";
    case Outcome::OtherError: return "another error";
    case Outcome::Silent: return "nothing within 20 s";
    }
    return "";
}

// What the client of a request sees: everything up to the end of the
// connection, read raw so that a reset is told from a clean close.
Outcome readOutcome(protocol::Socket &socket) {
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    char buffer[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readableWithin(socket, left)) return Outcome::Silent;
        const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
        if (n < 0) return errno == ECONNRESET || errno == EPIPE ? Outcome::Reset : Outcome::OtherError;
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    if (bytes.empty()) return Outcome::Closed;
    if (bytes.size() < 4) return Outcome::OtherError;
    const Response r = protocol::decodeResponse(std::string_view(bytes).substr(4));
    if (r.ok) return Outcome::Answered;
    return r.error == kShuttingDown ? Outcome::ShuttingDown : Outcome::OtherError;
}

// A reset that came after the clean end was read (the server's reply to a
// request that reached a connection it had closed).
bool resetLater(const protocol::Socket &socket) {
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &len);
    return error == ECONNRESET || error == EPIPE;
}

const std::string kSignIn = protocol::encodeRequest({kMethodPrefix + "RemLoginCheck", {""}});

// Each round: 8 clients send a sign-in while the server stands still (SIGSTOP)
// and then gets SIGTERM, so that each request has reached it when it stops;
// 16 more send theirs as soon as another client sees its idle connection
// closed, so that they cross the server closing theirs.
TEST(StopSignal, ARequestThatMeetsItIsAnsweredOrFindsItsConnectionClosedNeverReset) {
    constexpr int kRounds = 5;
    constexpr int kReached = 8;
    constexpr int kCrossing = 16;
    ServerProcess server;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round) server.start();
        Client sentinel(server);
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < kReached + kCrossing; ++i) clients.push_back(std::make_unique<Client>(server));
        for (auto &c : clients) ASSERT_TRUE(c->call("RemLoginCheck", {""}).ok);
        ASSERT_TRUE(sentinel.call("RemLoginCheck", {""}).ok);

        server.signal(SIGSTOP);
        for (int i = 0; i < kReached; ++i) clients[i]->socket.sendFrame(kSignIn);
        ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
        server.signal(SIGCONT);
        ASSERT_TRUE(closedWithin(sentinel.socket, 20s)) << "the idle connection was not closed";
        for (int i = kReached; i < kReached + kCrossing; ++i) clients[i]->socket.sendFrame(kSignIn);

        std::vector<Outcome> seen;
        for (auto &c : clients) seen.push_back(readOutcome(c->socket));
        EXPECT_EQ(server.stop(), 0) << server.log();
        for (int i = 0; i < kReached + kCrossing; ++i) {
            if (seen[i] == Outcome::Closed && resetLater(clients[i]->socket)) seen[i] = Outcome::Reset;
            if (i < kReached)
                EXPECT_TRUE(seen[i] == Outcome::Answered || seen[i] == Outcome::ShuttingDown)
                    << "request " << i << " reached the server and was " << name(seen[i]);
            else
                EXPECT_TRUE(seen[i] == Outcome::ShuttingDown || seen[i] == Outcome::Closed)
                    << "request " << i << " crossed the close and was " << name(seen[i]);
        }
    }
}

// A frame still arriving when the server stops is not waited for (the I/O
// timeout is 60 s): its client is told at once.
TEST(StopSignal, AFrameStillArrivingIsAnsweredAtOnce) {
    ServerProcess server;
    Client slow(server);
    sendRaw(slow.socket, frameHeader(1000) + "{\"method\":");
    Client other(server);
    ASSERT_TRUE(other.call("RemLoginCheck", {""}).ok); // the server is up and reading
    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    const std::optional<Response> answer = answerWithin(slow.socket, 20s);
    ASSERT_TRUE(answer) << "no answer";
    EXPECT_EQ(answer->error, kShuttingDown);
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
} // namespace qv::test
