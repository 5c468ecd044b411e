// The server's limits against slow, greedy and numerous clients: frames that
// never finish, answers never taken, too many connections, memory beyond the
// budget; and what stays allowed: a connection resting between requests.

#include "tests/server/wire.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/resource.h>
#include <thread>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// The server's resident memory in bytes, from /proc.
std::uint64_t residentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // Reads /proc/<pid>/status line by line; VmRSS is given in kB, so a line such as "VmRSS:
    // 2048 kB" parses as 2048 (stoull skips the blanks and stops at the space) and becomes
    // 2,097,152 bytes.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024u;
    // Reached when no VmRSS line was read, for instance when the process has already gone.
    throw std::runtime_error("no VmRSS for the server");
}

// Counts the entries of /proc/<pid>/task, one per thread; with the error_code overload a directory
// that cannot be opened ends the loop at once and yields 0 instead of throwing.
std::size_t threadCount(pid_t pid) {
    std::error_code ec;
    std::size_t n = 0;
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        (void)task;
        ++n;
    }
    return n;
}

// Completes a frame by prefixing the header for the JSON's size in bytes, not characters, so
// multibyte text is counted correctly.
std::string frameOf(const std::string &json) { return frameHeader(static_cast<std::uint32_t>(json.size())) + json; }

// Each case starts "serve" with one bad option and expects exit code 2, the message naming that
// option's range, and the usage text.
TEST(ServeOptions, BadValuesAreRefusedWithTheirRange) {
    struct Case {
        std::vector<std::string> args;
        const char *says;
    };
    const std::vector<Case> cases = {
        {{"--statement-timeout", "0"}, "--statement-timeout must be a whole number from 1"},
        {{"--statement-timeout", "ten"}, "--statement-timeout must be a whole number"},
        {{"--shutdown-grace", "-1"}, "--shutdown-grace must be a whole number from 0"},
        {{"--max-memory", "0"}, "--max-memory must be a whole number from 1"},
        {{"--max-memory", "1.5"}, "--max-memory must be a whole number"},
        {{"--max-connections", "0"}, "--max-connections must be a whole number from 1"},
        {{"--io-timeout", ""}, "--io-timeout must be a whole number from 1"},
        {{"--io-timeout"}, "--io-timeout needs a value"},
    };
    for (const auto &c : cases) {
        // The bad option comes after valid ones, so the refusal can only be due to it.
        std::vector<std::string> args = {"serve", "--port", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.says);
        const CommandResult r = ServerProcess::run(args, 10s);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("[--max-connections N]"), std::string::npos) << "the usage text lists the options";
    }
}

// Default server options, changed only by extra arguments for "serve".
ServerOptions withArgs(std::vector<std::string> args) {
    ServerOptions options;
    options.serveArgs = std::move(args);
    return options;
}

// With a one-second I/O timeout, three of the four length bytes leave a frame that can never
// finish; the server must answer with an error, close only this connection, and go on serving new
// clients.
TEST(SlowPeers, AFrameThatNeverFinishesIsClosedAfterTheIoTimeout) {
    ServerProcess server(withArgs({"--io-timeout", "1"}));
    Client slow(server);
    sendRaw(slow.socket, std::string("\0\0\0", 3)); // 3 of the 4 length bytes
    const std::optional<Response> answer = answerWithin(slow.socket, 10s);
    ASSERT_TRUE(answer) << "no answer to a frame that never finished";
    EXPECT_FALSE(answer->ok);
    EXPECT_NE(answer->error.find("1秒内完整到达"), std::string::npos) << answer->error;
    EXPECT_TRUE(closedWithin(slow.socket, 5s));

    Client fresh(server);
    EXPECT_TRUE(fresh.call("RemLoginCheck", {""}).ok);
}

// The client asks for a 16 MB answer and never reads it, so the server's writes stall until the
// I/O timeout ends the connection.
TEST(SlowPeers, AnAnswerNeverTakenClosesTheConnection) {
    ServerProcess server(withArgs({"--io-timeout", "1"}));
    Client greedy(server);
    // Asks for 16 MB, far beyond what the sockets buffer, and reads none of it.
    greedy.socket.sendFrame(protocol::encodeRequest(
        {kMethodPrefix + "RemGetData", {"Tesquor", "select printf('%.*c', 16000000, 'x') as v"}}));
    // The log is polled for up to 30 s because the stall only shows once the socket buffers are
    // full.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (server.log().find("did not take an answer in time") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_NE(server.log().find("did not take an answer in time"), std::string::npos) << server.log();
    EXPECT_TRUE(closedWithin(greedy.socket, 10s));
}

// Sleeping 2.5 s, well past the one-second I/O timeout, shows that the timeout applies to frames
// in transit and not to idle time between requests.
TEST(SlowPeers, AConnectionRestingBetweenRequestsIsKept) {
    ServerProcess server(withArgs({"--io-timeout", "1"}));
    Client resting(server);
    ASSERT_TRUE(resting.call("RemLoginCheck", {""}).ok);
    std::this_thread::sleep_for(2500ms);
    const Response r = resting.call("RemGetValues", {"Tesquor", "select count(*) as n from UserInfo", "n"});
    ASSERT_TRUE(r.ok) << r.error;
    // 202 is the 200 demo applicants plus the Admin and Guest accounts.
    EXPECT_EQ(r.result, Value("202"));
}

// With a limit of 2, a third connection is still accepted but answered with an error naming the
// limit, then closed.
TEST(Connections, TheOneOverTheLimitGetsAClearAnswer) {
    ServerProcess server(withArgs({"--max-connections", "2"}));
    // Held through a unique_ptr so it can be closed partway through the test.
    auto first = std::make_unique<Client>(server);
    Client second(server);
    ASSERT_TRUE(first->call("RemLoginCheck", {""}).ok);
    ASSERT_TRUE(second.call("RemLoginCheck", {""}).ok);

    Client third(server);
    third.socket.sendFrame(protocol::encodeRequest({kMethodPrefix + "RemLoginCheck", {""}}));
    const std::optional<Response> answer = answerWithin(third.socket, 5s);
    ASSERT_TRUE(answer) << "no answer beyond the connection limit";
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->error, "服务器的连接数已满（2），本次操作未执行，请稍后重试");
    EXPECT_TRUE(closedWithin(third.socket, 5s));

    // A freed place is served again.
    first.reset();
    // The server may notice the closed connection only after a while, so a new client is tried
    // every 100 ms for up to 10 s.
    bool served = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!served && std::chrono::steady_clock::now() < deadline) {
        Client again(server);
        again.socket.sendFrame(protocol::encodeRequest({kMethodPrefix + "RemLoginCheck", {""}}));
        const std::optional<Response> r = answerWithin(again.socket, 5s);
        served = r && r->ok;
        if (!served) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(served);
}

// 120 clients against a limit of 48 descriptors: each must end up either served or told the server
// is full; a client with no answer at all fails the test.
TEST(Connections, EveryClientIsServedOrToldWhenDescriptorsRunOut) {
    ServerProcess server;
    // Far fewer descriptors than clients: most connections cannot even be accepted.
    rlimit before{};
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
    // Only the soft limit is lowered; the hard limit is kept so that the limit can be restored
    // afterwards.
    const rlimit tight{48, before.rlim_max};
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 120; ++i) {
        clients.push_back(std::make_unique<Client>(server));
        clients.back()->socket.sendFrame(protocol::encodeRequest({kMethodPrefix + "RemLoginCheck", {""}}));
    }
    int served = 0;
    int told = 0;
    int silent = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (auto &c : clients) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // All clients share one 10 s deadline; once it has passed, the wait is clamped to zero, so
        // only an answer already waiting counts.
        const std::optional<Response> r = answerWithin(c->socket, std::max(left, std::chrono::milliseconds(0)));
        if (r && r->ok) ++served;
        else if (r && r->error.find("服务器的连接数已满") != std::string::npos) ++told;
        else ++silent;
    }
    EXPECT_EQ(silent, 0) << served << " served, " << told << " told the server is full";
    EXPECT_GT(served, 0);
    EXPECT_GT(told, 0);
    // Restored so that the server can be shut down normally with its usual limit.
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &before, nullptr), 0);
}

// A first connection is made beforehand so that one-time allocations fall into the baseline, not
// into what is counted as kept.
TEST(Memory, ClosedConnectionsGiveTheirMemoryBack) {
    ServerProcess server;
    {
        Client warm(server);
        ASSERT_TRUE(warm.call("RemLoginCheck", {""}).ok);
    }
    const std::uint64_t before = residentBytes(server.pid());
    const std::size_t threadsBefore = threadCount(server.pid());
    {
        // 300 connections at once, each with an answer of 400 KB.
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 300; ++i) clients.push_back(std::make_unique<Client>(server));
        // Four rows of 100,000 bytes give about 400 KB per answer, about 120 MB across the 300
        // clients.
        const std::string query = "select printf('%.*c', 100000, 'x') as v from UserInfo limit 4";
        for (auto &c : clients)
            c->socket.sendFrame(protocol::encodeRequest({kMethodPrefix + "RemGetData", {"Tesquor", query}}));
        // All 300 are answered; on a loaded machine a single one can take 8 s and more.
        for (auto &c : clients) ASSERT_TRUE(answerWithin(c->socket, 60s));
    }
    // The connections end and are reaped, then their memory is given back.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Memory is measured only after the thread count is back to its baseline, showing that every
    // connection's thread has ended.
    while (threadCount(server.pid()) > threadsBefore && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_LE(threadCount(server.pid()), threadsBefore) << "the closed connections were not reaped";
    std::uint64_t kept = 0;
    // The min keeps the unsigned subtraction from wrapping when the resident size fell below the
    // baseline, so kept is then 0.
    do {
        const std::uint64_t after = residentBytes(server.pid());
        kept = after - std::min(before, after);
        // Up to 32 MiB of slack is allowed; the loop shares the deadline of the thread wait.
        if (kept < (32u << 20)) break;
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_LT(kept, 32u << 20) << "the server kept " << (kept >> 20) << " MiB of 300 closed connections";
}

struct BudgetCase {
    const char *what;
    const char *maxMemory; // --max-memory MiB
    std::string frame;
    const char *errorHas;
};

// Makes googletest print only the case's name instead of dumping a frame that can run to
// megabytes.
void PrintTo(const BudgetCase &c, std::ostream *out) { *out << c.what; }

class OverBudget : public ::testing::TestWithParam<BudgetCase> {};

// A login frame whose single parameter is a string of the given number of bytes, so the frame is
// slightly larger than that number.
std::string loginWithText(std::size_t bytes) {
    return frameOf(R"({"method":"TServerMethods1.RemLoginCheck","params":[")" + std::string(bytes, 'x') + R"("]})");
}

// A login frame whose parameter is an array of zeros, e.g. 3 items give [[0,0,0]]; each item adds
// about 2 bytes, so 1<<20 items make a frame of about 2 MiB that decodes into a million values.
std::string loginWithTinyItems(std::size_t items) {
    std::string json = R"({"method":"TServerMethods1.RemLoginCheck","params":[[)";
    for (std::size_t i = 0; i < items; ++i) json += i ? ",0" : "0";
    return frameOf(json + "]]}");
}

// A frame's buffer grows with the bytes that arrive, so a length announced
// alone holds next to nothing of the memory budget. Were each announced
// frame given its whole length at once, these would take all the budget
// that frames of their size may use, and a frame of the same size sent
// whole would be refused "服务器内存不足".
TEST(Memory, ALengthAloneHoldsNoneOfTheBudget) {
    // Ten announced frames of 8 MiB total 80 MiB, more than the 64 MiB budget, yet a whole 8 MiB
    // frame sent afterwards must still be served.
    ServerProcess server(withArgs({"--max-memory", "64"}));
    constexpr std::size_t kFrame = 8u << 20;
    // Ten connections each announce a frame of 8 MiB and send one byte of it.
    std::vector<std::unique_ptr<Client>> announcers;
    for (int i = 0; i < 10; ++i) {
        announcers.push_back(std::make_unique<Client>(server));
        // The header plus one byte makes the server read the length and start the frame without
        // receiving the rest of it.
        sendRaw(announcers.back()->socket, frameHeader(kFrame) + "{");
    }
    for (const auto &a : announcers)
        ASSERT_TRUE(waitUntilServerHasRead(a->socket, 20s)) << "the server did not read an announced length";

    Client sender(server);
    sendRaw(sender.socket, loginWithText(kFrame));
    const std::optional<Response> answer = answerWithin(sender.socket, 20s);
    ASSERT_TRUE(answer) << "no answer to a whole frame";
    EXPECT_TRUE(answer->ok) << answer->error;
}

// Each case must be refused with its error text, and the same connection must then still answer a
// login, so a refusal never ends the connection.
TEST_P(OverBudget, IsRefusedClearlyAndTheConnectionGoesOn) {
    const BudgetCase &c = GetParam();
    ServerProcess server(withArgs({"--max-memory", c.maxMemory}));
    Client client(server);
    sendRaw(client.socket, c.frame);
    const std::optional<Response> answer = answerWithin(client.socket, 10s);
    ASSERT_TRUE(answer) << "no answer";
    EXPECT_FALSE(answer->ok);
    EXPECT_NE(answer->error.find(c.errorHas), std::string::npos) << answer->error;

    const Response again = client.call("RemLoginCheck", {""});
    EXPECT_TRUE(again.ok) << again.error;
}

// A 6 MiB frame exceeds a 4 MiB budget while it is received; the 2 MiB array frame fits but its
// decoded values do not; under 1024 MiB the same frame is refused for holding too many values. The
// names become test names, so they use underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, OverBudget,
    ::testing::Values(
        BudgetCase{"frame_beyond_the_budget", "4", loginWithText(6u << 20), "服务器内存不足，本次操作未执行，请稍后重试"},
        BudgetCase{"decoding_beyond_the_budget", "4", loginWithTinyItems(1u << 20), "服务器内存不足，本次操作未执行，请稍后重试"},
        BudgetCase{"more_values_than_the_frame_allows", "1024", loginWithTinyItems(1u << 20), "数据中的值超过"}),
    [](const ::testing::TestParamInfo<BudgetCase> &info) { return std::string(info.param.what); });

} // namespace
} // namespace qv::test
