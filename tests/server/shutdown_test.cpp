// The server stopping while requests run, and clients that hang up in the
// middle of one: an answer always matches what the database holds, and no
// request outlives its client.

#include "tests/server/wire.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

std::uintmax_t walSize(const ServerProcess &server) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(server.databasePath().string() + "-wal", ec);
    return ec ? 0 : n;
}

// Waits until a batch has begun to write (its pages reach the WAL).
void waitUntilWriting(const ServerProcess &server, std::uintmax_t walBefore) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (walSize(server) < walBefore + (4u << 20) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(walSize(server), walBefore + (4u << 20)) << "the batch did not start writing";
}

// A batch of a quick change and an insert of `rows` rows.
std::string batchFrame(long rows) {
    return protocol::encodeRequest(
        {kMethodPrefix + "RemExeSqlCmd",
         {"Tesquor", "更新派位状态",
          Array{"update UserInfo set CurState='获得派位' where UserID<100",
                "insert into SchoolInfo with recursive n(x) as (select 1 union all select x + 1 from n where x < " +
                    std::to_string(rows) + ") select x, 'x', 0 from n"},
          2, ""}});
}

struct StopCase {
    const char *what;
    int signal;
    const char *grace; // --shutdown-grace
    long rows;         // rows the batch inserts
    bool finishes;     // the batch ends within the grace
};

void PrintTo(const StopCase &c, std::ostream *out) { *out << c.what; }

class StopDuringABatch : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopDuringABatch, AnswersWhatTheDatabaseHoldsAndExitsZero) {
    const StopCase &c = GetParam();
    ServerOptions options;
    options.serveArgs = {"--shutdown-grace", c.grace};
    ServerProcess server(options);
    const std::string before = snapshot(server);
    const auto walBefore = walSize(server);

    Client idle(server); // waits between requests: closed at once, not waited for
    ASSERT_TRUE(idle.call("RemLoginCheck", {""}).ok);
    Client client(server);
    client.socket.sendFrame(batchFrame(c.rows));
    waitUntilWriting(server, walBefore);
    // A second writer waits for the lock that the batch holds.
    const int waitingThreads = threadsWaitingOnALock(server);
    Client waiting(server);
    waiting.socket.sendFrame(protocol::encodeRequest(
        {kMethodPrefix + "RemExeSqlCmd",
         {"Tesquor", "更新派位状态", Array{"update UserInfo set CurState='获得派位' where UserID=150"}, 1, ""}}));
    ASSERT_TRUE(waitUntilThreadsWait(server, waitingThreads + 1, 20s)) << "the second writer did not wait for its turn";
    ASSERT_FALSE(readableWithin(client.socket, 0ms)) << "the batch ended before the second writer waited";

    server.signal(c.signal);
    EXPECT_TRUE(closedWithin(idle.socket, 5s)) << "an idle connection was kept open";
    // Bounds beyond the grace: only a server that never answers reaches them.
    const std::optional<Response> answer = answerWithin(client.socket, 60s);
    const std::optional<Response> waitingAnswer = answerWithin(waiting.socket, 60s);
    EXPECT_EQ(server.stop(), 0) << server.log();

    ASSERT_TRUE(waitingAnswer) << "the waiting writer got no answer; log:\n" << server.log();
    const bool waitingStored = waitingAnswer->ok && waitingAnswer->result == Value(true);
    EXPECT_EQ(server.scalar("select CurState from UserInfo where UserID=150"), waitingStored ? "获得派位" : "审核通过")
        << (waitingAnswer->ok ? waitingAnswer->params.at(4).asString() : waitingAnswer->error);

    ASSERT_TRUE(answer) << "the batch got no answer; log:\n" << server.log();
    const bool stored = answer->ok && answer->result == Value(true);
    server.exec("update UserInfo set CurState='审核通过' where UserID=150"); // the waiting writer's part, checked above
    const std::string after = snapshot(server);
    if (stored) {
        EXPECT_EQ(server.scalar("select count(*) from SchoolInfo"), std::to_string(c.rows + 1));
        EXPECT_EQ(server.scalar("select count(*) from UserInfo where CurState='获得派位'"), "99");
    } else {
        EXPECT_EQ(after, before) << "the batch was answered as failed but left changes";
    }
    EXPECT_EQ(stored, c.finishes) << (answer->ok ? answer->params.at(4).asString() : answer->error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StopDuringABatch,
    ::testing::Values(StopCase{"term_within_the_grace", SIGTERM, "30", 1'000'000, true},
                      StopCase{"term_after_the_grace", SIGTERM, "1", 200'000'000, false},
                      StopCase{"hangup", SIGHUP, "1", 200'000'000, false},
                      StopCase{"interrupt_key", SIGINT, "30", 1'000'000, true}),
    [](const ::testing::TestParamInfo<StopCase> &info) { return std::string(info.param.what); });

TEST(StopWhileIdle, HangupEndsTheServerCleanly) {
    ServerProcess server;
    Client client(server);
    ASSERT_TRUE(client.call("RemLoginCheck", {""}).ok);
    server.signal(SIGHUP);
    EXPECT_TRUE(closedWithin(client.socket, 5s));
    EXPECT_EQ(server.stop(), 0);
}

TEST(ClientGone, ItsRunningBatchIsStoppedAndFreesTheWriteLock) {
    ServerOptions options;
    options.serveArgs = {"--statement-timeout", "120"};
    ServerProcess server(options);
    const auto walBefore = walSize(server);
    {
        Client gone(server);
        gone.socket.sendFrame(batchFrame(200'000'000));
        waitUntilWriting(server, walBefore);
    } // hangs up while the batch holds the write lock

    // Another client's batch gets the lock (without the stop it would wait
    // for minutes, or fail "database is locked").
    Client other(server);
    other.socket.sendFrame(protocol::encodeRequest(
        {kMethodPrefix + "RemExeSqlCmd",
         {"Tesquor", "更新派位状态", Array{"update UserInfo set CurState='获得派位' where UserID=150"}, 1, ""}}));
    const std::optional<Response> answer = answerWithin(other.socket, 15s);
    ASSERT_TRUE(answer) << "no answer while the gone client's batch runs";
    ASSERT_TRUE(answer->ok) << answer->error;
    EXPECT_EQ(answer->result, Value(true)) << answer->params.at(4).asString();
    EXPECT_EQ(server.scalar("select count(*) from SchoolInfo"), "1");
    EXPECT_EQ(server.scalar("select group_concat(UserID) from UserInfo where CurState='获得派位'"), "150");
    EXPECT_NE(server.log().find("its client hung up"), std::string::npos) << server.log();
}

// A client that hangs up while its answer is being sent stopped nothing:
// the request had run. No line says that a request was stopped.
TEST(ClientGone, WhileItsAnswerIsSentNothingIsSaidToBeStopped) {
    ServerProcess server;
    Client client(server);
    // An answer of 20 MB: the server is still sending it while the client
    // closes its sending side, and until the client has read it all.
    constexpr int kLength = 20'000'000;
    client.socket.sendFrame(protocol::encodeRequest(
        {kMethodPrefix + "RemGetValues",
         {"Tesquor", "select printf('%.*c', " + std::to_string(kLength) + ", 'x') as v", "v"}}));
    ASSERT_TRUE(readableWithin(client.socket, 60s)) << "no answer began";
    ::shutdown(client.socket.fd(), SHUT_WR);
    const std::optional<Response> answer = answerWithin(client.socket, 60s);
    ASSERT_TRUE(answer && answer->ok) << server.log();
    EXPECT_EQ(answer->result.asString().size(), std::size_t{kLength});
    client.socket.close();

    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (server.log().find("RemGetValues") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_NE(server.log().find("RemGetValues"), std::string::npos) << server.log();
    EXPECT_EQ(server.log().find("stopping a request"), std::string::npos) << server.log();
}

} // namespace
} // namespace qv::test
