// What a hostile client or an unlucky operator tries against a running
// server: databases deleted under writers, answers beyond the memory budget,
// absurd SQL, floods of connections and slow senders. Each gets a clear
// answer, nothing half-done is stored, and the others go on being served.

#include "tests/server/wire.h"

#include <gtest/gtest.h>

#include <thread>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

std::string retCode(const Response &r) { return r.ok && r.params.size() == 5 ? r.params[4].asString() : r.error; }

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::string batchFrame(const std::string &database, Array statements, const std::string &type = "更新派位状态") {
    const auto n = static_cast<std::int64_t>(statements.size());
    return protocol::encodeRequest(
        {kMethodPrefix + "RemExeSqlCmd", {database, type, Value(std::move(statements)), Value(n), ""}});
}

std::uintmax_t walSize(const ServerProcess &server) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(server.databasePath().string() + "-wal", ec);
    return ec ? 0 : n;
}

// Waits until a batch sent just now has begun to write (so it has been read,
// decoded and holds the write turn).
void waitUntilWriting(const ServerProcess &server, std::uintmax_t walBefore) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (walSize(server) < walBefore + (1u << 20) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_GE(walSize(server), walBefore + (1u << 20)) << "the batch did not start writing";
}

// A batch that holds the write turn for a second or more (10 s or more on a
// loaded machine).
std::string longInsert(long rows) {
    return "insert into SchoolInfo with recursive n(x) as (select 1 union all select x + 1 from n where x < " +
           std::to_string(rows) + ") select x + 10, 'x', 0 from n";
}
const std::string kLongInsert = longInsert(2000000);

TEST(DeletedDatabase, AWriterQueuedBehindTheDeletionIsRefusedNotAnsweredOk) {
    ServerProcess server;
    Client holder(server);
    Client deleter(server);
    Client writer(server);
    // The writer's connection has the database open before it is deleted.
    ASSERT_TRUE(writer.call("RemGetValues", {"Tesquor", "select count(*) as n from UserInfo", "n"}).ok);

    // The line: the long batch, then the deletion, then the writer. Each
    // joins once the one before is seen waiting for its turn.
    const auto walBefore = walSize(server);
    holder.socket.sendFrame(batchFrame("Tesquor", {kLongInsert}));
    waitUntilWriting(server, walBefore);
    const int waiting = threadsWaitingOnALock(server);
    deleter.socket.sendFrame(
        protocol::encodeRequest({kMethodPrefix + "RemDeleteAccDB", {"Tesquor", "Tesquor", ""}}));
    ASSERT_TRUE(waitUntilThreadsWait(server, waiting + 1, 20s)) << "the deletion did not wait behind the batch";
    writer.socket.sendFrame(batchFrame("Tesquor", {"update UserInfo set CurState='获得派位' where UserID=3"}));
    ASSERT_TRUE(waitUntilThreadsWait(server, waiting + 2, 20s)) << "the writer did not wait behind the deletion";
    ASSERT_FALSE(readableWithin(holder.socket, 0ms)) << "the long batch ended before the line had formed";

    const auto held = answerWithin(holder.socket, 60s);
    const auto deleted = answerWithin(deleter.socket, 60s);
    const auto written = answerWithin(writer.socket, 60s);
    ASSERT_TRUE(held && deleted && written) << server.log();
    EXPECT_EQ(held->result, Value(true)) << retCode(*held);
    ASSERT_TRUE(deleted->ok) << deleted->error;
    EXPECT_EQ(deleted->result, Value(true)) << deleted->params.at(2).asString();
    EXPECT_FALSE(std::filesystem::exists(server.databasePath()));
    // Its batch went into no database: it must not be answered ok.
    ASSERT_TRUE(written->ok) << written->error;
    EXPECT_EQ(written->result, Value(false)) << retCode(*written);
    EXPECT_TRUE(contains(retCode(*written), "已被删除或替换")) << retCode(*written);

    // The name can be made anew and written at once, on the same connection.
    ASSERT_EQ(deleter.call("RemCreateAccDB", {"Tesquor", "Tesquor", ""}).result, Value(true));
    Client again(server);
    const Response r = again.call("RemExeSqlCmd", {"Tesquor", "t", Array{"insert into SchoolInfo values (5, 'x', 0)"},
                                                   1, ""});
    EXPECT_EQ(r.result, Value(true)) << retCode(r);
    const Response w = writer.call("RemExeSqlCmd", {"Tesquor", "t", Array{"insert into SchoolInfo values (6, 'x', 0)"},
                                                    1, ""});
    EXPECT_EQ(w.result, Value(true)) << retCode(w);
    EXPECT_EQ(server.scalar("select group_concat(SchoolID) from SchoolInfo"), "5,6");
}

TEST(MemoryBudget, AnAnswerBeyondItIsRefusedAndSuchABatchIsNotStored) {
    ServerOptions options;
    options.serveArgs = {"--max-memory", "20"};
    ServerProcess server(options);
    const std::string before = snapshot(server);

    // A query whose answer alone is beyond the budget.
    Client reader(server);
    const Response big = reader.call("RemGetData", {"Tesquor", "select printf('%.*c', 20000000, 'x') as v"});
    EXPECT_FALSE(big.ok);
    EXPECT_EQ(big.error, "服务器内存不足，本次操作未执行，请稍后重试");
    const Response small = reader.call("RemGetValues", {"Tesquor", "select count(*) as n from UserInfo", "n"});
    EXPECT_EQ(small.result, Value("202")) << small.error;

    // A batch whose answer (its 3 MiB type, twice) no longer fits once
    // another client's half-sent frame holds 8 MiB of the budget; the frame
    // arrives while the batch runs, after the batch itself was read.
    const std::string type(3u << 20, 't');
    Client writer(server);
    Array statements{kLongInsert, "update UserInfo set CurState='获得派位' where UserID=3"};
    const auto walBefore = walSize(server);
    writer.socket.sendFrame(batchFrame("Tesquor", statements, type));
    waitUntilWriting(server, walBefore);
    Client holder(server);
    sendRaw(holder.socket, frameHeader(20u << 20) + std::string(6u << 20, ' '));
    ASSERT_TRUE(waitUntilServerHasRead(holder.socket, 20s)) << "the server did not read the half-sent frame";
    ASSERT_FALSE(readableWithin(writer.socket, 0ms)) << "the batch ended before the frame was held";
    const std::optional<Response> refused = answerWithin(writer.socket, 60s);
    ASSERT_TRUE(refused) << server.log();
    EXPECT_FALSE(refused->ok && refused->result == Value(true));
    EXPECT_EQ(refused->error, "服务器内存不足，所有更改均已撤销，请稍后重试");
    EXPECT_TRUE(snapshot(server) == before) << "a batch answered as not stored left changes";

    // Once the frame's bytes are given back, the same batch is stored.
    holder.socket.close();
    Response stored;
    for (int attempt = 0; attempt < 50; ++attempt) {
        stored = writer.call("RemExeSqlCmd", {"Tesquor", type, statements, 2, ""});
        if (stored.ok) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(stored.ok) << stored.error;
    EXPECT_EQ(stored.result, Value(true));
    EXPECT_EQ(server.scalar("select CurState from UserInfo where UserID=3"), "获得派位");
}

TEST(AbsurdSql, GetsAClearErrorAsAQueryAndInABatchAndTheServerGoesOn) {
    ServerOptions options;
    options.serveArgs = {"--statement-timeout", "2"};
    ServerProcess server(options);
    std::string deep = "select ";
    deep += std::string(5000, '(') + "1" + std::string(5000, ')') + " as v";
    std::string longSum = "select 1";
    for (int i = 0; i < 100000; ++i) longSum += "+1";
    std::string unions = "select 1 as v";
    for (int i = 0; i < 1000; ++i) unions += " union all select 1";
    std::string pattern = "select 'a' like '";
    for (int i = 0; i < 5000; ++i) pattern += "%a";
    pattern += "' as v";
    struct Case {
        std::string sql;
        const char *says;
    };
    const std::vector<Case> cases = {
        {deep, "parser stack overflow"},
        {longSum + " as v", "Expression tree is too large"},
        {"select randomblob(1e9) as v", "string or blob too big"},
        {"select zeroblob(2000000000) as v", "string or blob too big"},
        {unions, "too many terms in compound SELECT"},
        {pattern, "LIKE or GLOB pattern too complex"},
        {"with recursive c(x) as (select 1 union all select x+1 from c) select count(*) as v from c",
         "服务器处理这项操作超过了2秒的时限"},
    };
    const std::string before = snapshot(server);
    Client client(server);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.says);
        const Response q = client.call("RemGetData", {"Tesquor", c.sql});
        EXPECT_FALSE(q.ok);
        EXPECT_TRUE(contains(q.error, c.says)) << q.error;
        const Response b = client.call("RemExeSqlCmd", {"Tesquor", "t", Array{c.sql}, 1, ""});
        ASSERT_TRUE(b.ok) << b.error;
        EXPECT_EQ(b.result, Value(false));
        EXPECT_TRUE(contains(retCode(b), c.says)) << retCode(b);
    }
    EXPECT_TRUE(snapshot(server) == before);
    Client other(server);
    EXPECT_TRUE(other.call("RemLoginCheck", {""}).ok);
    EXPECT_EQ(other.call("RemExeSqlCmd", {"Tesquor", "t", Array{"update UserInfo set CurState='获得派位' where UserID=3"},
                                          1, ""})
                  .result,
              Value(true));
}

TEST(MemoryBudget, LargeFramesHeldHalfSentLeaveRoomForSignInsAndBatches) {
    ServerOptions options;
    options.serveArgs = {"--max-memory", "64"};
    ServerProcess server(options);
    // Each announces 64 MiB and sends 5 MiB, which the server holds in a
    // buffer of 8 MiB: together more than the whole budget.
    std::vector<std::unique_ptr<Client>> holders;
    for (int i = 0; i < 10; ++i) {
        holders.push_back(std::make_unique<Client>(server));
        sendRaw(holders.back()->socket, frameHeader(protocol::kMaxFrame) + std::string(5u << 20, ' '));
    }
    for (const auto &holder : holders)
        ASSERT_TRUE(waitUntilServerHasRead(holder->socket, 20s)) << "the server did not read a half-sent frame";

    Client manager(server);
    const Response signIn = manager.call("RemLoginCheck", {""});
    EXPECT_TRUE(signIn.ok) << signIn.error;
    const Response draw = manager.call(
        "RemExeSqlCmd", {"Tesquor", "更新派位状态", Array{"update UserInfo set CurState='获得派位' where UserID=3"}, 1, ""});
    ASSERT_TRUE(draw.ok) << draw.error;
    EXPECT_EQ(draw.result, Value(true)) << retCode(draw);
    const Response settings = manager.call("RemGetValues", {"Tesquor", "select StartValue from SystemSet where SysID=1",
                                                            "StartValue"});
    EXPECT_EQ(settings.result, Value("10")) << settings.error;
}

} // namespace
} // namespace qv::test
