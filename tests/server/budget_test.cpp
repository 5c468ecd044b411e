// The memory budget against many clients at once: texts that errors would
// quote, answers left unread, small frames held half-sent. The server's peak
// memory stays within twice its budget and a fixed overhead, errors quote
// client text cut short, and sign-ins, settings and draw batches are served
// whatever the others hold.

#include "tests/server/wire.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1024u * 1024u;

// A figure of /proc/PID/status in bytes (VmHWM: the peak resident size).
std::uint64_t statusBytes(pid_t pid, const std::string &key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024u;
    throw std::runtime_error("no " + key + " for the server");
}

// The bytes that have reached the server's connections on `port` and that
// it has not read yet (the receive queues of /proc/net/tcp).
std::uint64_t unreadByServer(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the header
    std::uint64_t unread = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const std::size_t colon = local.rfind(':');
        if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
        unread += std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return unread;
}

std::string frameOf(const std::string &json) { return frameHeader(static_cast<std::uint32_t>(json.size())) + json; }

std::string requestFrame(const std::string &method, const std::vector<Value> &params) {
    return frameOf(protocol::encodeRequest({kMethodPrefix + method, params}));
}

// A client text that errors quote: 1 MiB of a three-byte character, so that
// a cut inside a character would show.
const std::string kLongText = [] {
    std::string text;
    for (std::size_t i = 0; i < (1u << 20) / 3; ++i) text += "名";
    return text;
}();

struct QuotedCase {
    const char *what;
    std::string frame;
    const char *errorStarts; // what the error says before it quotes the text
    std::size_t quoteChars;  // about how much of the text it quotes
    int clients;
    bool together;           // all clients at once; else one after another
    bool readAnswers;        // false: the clients take their answers only after the peak is read
};

void PrintTo(const QuotedCase &c, std::ostream *out) { *out << c.what; }

class QuotedTexts : public ::testing::TestWithParam<QuotedCase> {};

// Many clients send such a text at a server with a budget of 8 MiB, all at
// once or in turn (so that each connection's thread has had one). The peak stays under twice the budget and a fixed
// overhead, and every answer is an error that quotes a short prefix of the
// text or says that memory is short.
TEST_P(QuotedTexts, CostTheirErrorsFewBytesAndTheServerStaysWithinItsBudget) {
    const QuotedCase &c = GetParam();
    constexpr std::uint64_t kBudget = 8 * kMiB;
    constexpr std::uint64_t kFixedOverhead = 16 * kMiB; // code, SQLite's caches, thread stacks in use
    const int kClients = c.clients;
    ServerOptions options;
    options.serveArgs = {"--max-memory", "8"};
    ServerProcess server(options);

    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(server));
    std::vector<std::optional<Response>> answers(kClients);
    std::vector<std::string> failures(kClients);
    // Sends the text; takes the answer, or (unless readAnswers) only waits
    // until it has begun to arrive: the server has built it.
    auto ask = [&](int i) {
        try {
            sendRaw(clients[i]->socket, c.frame);
            if (!c.readAnswers) {
                if (!readableWithin(clients[i]->socket, 30s)) failures[i] = "no answer within 30 s";
                return;
            }
            answers[i] = answerWithin(clients[i]->socket, 30s);
            if (!answers[i]) failures[i] = "no answer within 30 s";
        } catch (const std::exception &e) {
            failures[i] = e.what();
        }
    };
    if (c.together) {
        std::vector<std::jthread> senders;
        for (int i = 0; i < kClients; ++i) senders.emplace_back(ask, i);
    } else {
        for (int i = 0; i < kClients; ++i) ask(i);
    }
    const std::uint64_t peak = statusBytes(server.pid(), "VmHWM");
    RecordProperty("peak_mib", static_cast<int>(peak / kMiB));
    EXPECT_LE(peak, 2 * kBudget + kFixedOverhead) << "peak " << (peak / kMiB) << " MiB";

    for (int i = 0; i < kClients; ++i) {
        ASSERT_EQ(failures[i], "") << "client " << i;
        if (!c.readAnswers) answers[i] = answerWithin(clients[i]->socket, 30s);
        ASSERT_TRUE(answers[i]) << "client " << i;
    }
    int quoting = 0;
    for (const auto &answer : answers) {
        ASSERT_FALSE(answer->ok);
        if (answer->error == "服务器内存不足，本次操作未执行，请稍后重试") continue;
        ++quoting;
        ASSERT_EQ(answer->error.rfind(c.errorStarts, 0), 0u) << answer->error.substr(0, 300);
        // About quoteChars characters of the text, cut between two of them.
        const std::string rest = answer->error.substr(std::string(c.errorStarts).size());
        const std::size_t quote = rest.find("…");
        ASSERT_NE(quote, std::string::npos) << rest.substr(0, 300);
        EXPECT_GE(quote, 3 * (c.quoteChars - 50));
        EXPECT_LE(quote, 3 * (c.quoteChars + 50));
        EXPECT_EQ(rest.substr(0, quote), kLongText.substr(0, quote));
    }
    // Sent in turn, each is served; sent at once, the half-arrived frames may
    // hold the whole budget between them on a loaded machine, so that every
    // one is refused, clearly, and the peak is what counts.
    if (!c.together) EXPECT_GT(quoting, 0) << "every request was refused for memory";

    Client manager(server);
    EXPECT_TRUE(manager.call("RemLoginCheck", {""}).ok);
}

const std::string kUnknownField = requestFrame("RemGetValues", {"Tesquor", "select 1 as a", kLongText});
const std::string kUnknownTable = requestFrame("RemGetData", {"Tesquor", "select * from " + kLongText});
// Refused before any method runs: a name that is no method, a member that is
// no part of a request.
const std::string kUnknownMethod = frameOf(protocol::encodeRequest({kLongText, {}}));
const std::string kUnknownMember =
    frameOf(R"({"method":"TServerMethods1.RemLoginCheck","params":[""],")" + kLongText + R"(":1})");

INSTANTIATE_TEST_SUITE_P(
    Table, QuotedTexts,
    ::testing::Values(
        QuotedCase{"unknown_field_in_turn", kUnknownField, "查询结果中没有字段", 200, 64, false, true},
        QuotedCase{"unknown_field_in_turn_answers_unread", kUnknownField, "查询结果中没有字段", 200, 64, false, false},
        QuotedCase{"unknown_field_together_answers_unread", kUnknownField, "查询结果中没有字段", 200, 64, true, false},
        QuotedCase{"unknown_table_in_turn", kUnknownTable, "查询有误（no such table: ", 200, 32, false, true},
        QuotedCase{"unknown_method_in_turn", kUnknownMethod, "服务器不认识这项请求（", 100, 32, false, true},
        QuotedCase{"unknown_member_in_turn", kUnknownMember, "请求中有多余的成员\"", 200, 32, false, true}),
    [](const ::testing::TestParamInfo<QuotedCase> &info) { return std::string(info.param.what); });

// 250 connections each hold a frame of 120,000 bytes of which 100,000 have
// arrived, together more than the whole budget of 16 MiB, and 300 more a
// frame of 600 bytes half-sent, which fill what the large ones leave. A manager still signs in,
// reads the settings and records a draw batch.
TEST(SmallRequests, AreServedWhileHalfSentFramesHoldTheWholeBudget) {
    ServerOptions options;
    options.serveArgs = {"--max-memory", "16"};
    ServerProcess server(options);
    std::vector<std::unique_ptr<Client>> holders;
    auto holdHalfSent = [&](int count, std::uint32_t announced, std::size_t sent) {
        for (int i = 0; i < count; ++i) {
            holders.push_back(std::make_unique<Client>(server));
            sendRaw(holders.back()->socket, frameHeader(announced) + std::string(sent, ' '));
        }
    };
    holdHalfSent(250, 120'000, 100'000);
    holdHalfSent(300, 600, 300);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (unreadByServer(server.port()) > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(unreadByServer(server.port()), 0u) << "the server did not read the half-sent frames";

    Client manager(server);
    const Response signIn = manager.call("RemLoginCheck", {""});
    EXPECT_TRUE(signIn.ok) << signIn.error;
    const Response settings =
        manager.call("RemGetValues", {"Tesquor", "select StartValue from SystemSet where SysID=1", "StartValue"});
    EXPECT_EQ(settings.result, Value("10")) << settings.error;
    Array batch;
    for (int id = 1; id <= 10; ++id)
        batch.emplace_back("update UserInfo set CurState='获得派位' where UserID=" + std::to_string(id) +
                           " and RegSchoolID=1");
    const Response draw = manager.call("RemExeSqlCmd", {"Tesquor", "更新派位状态", Value(batch), 10, ""});
    ASSERT_TRUE(draw.ok) << draw.error;
    EXPECT_EQ(draw.result, Value(true)) << draw.params.at(4).asString();
}

} // namespace
} // namespace qv::test
