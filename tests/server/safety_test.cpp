// No client can take the server down or spoil it for others: client SQL
// stays inside its own request, every request has a time limit, a batch is
// answered ok exactly when it committed, a backup is whole or absent, and
// writers queue instead of failing "database is locked".

#include "tests/server/wire.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <set>
#include <sys/socket.h>
#include <thread>

namespace qv::test {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kEndless = "with recursive c(x) as (select 1 union all select x+1 from c) select count(*) from c";

// A client that gives up on an answer after `seconds` (a ProtocolError).
Client patientClient(const ServerProcess &server, int seconds = 20) { return Client(server, std::chrono::seconds(seconds)); }

Response batch(Client &c, Array statements, const std::string &type = "更新派位状态") {
    const auto n = static_cast<std::int64_t>(statements.size());
    return c.call("RemExeSqlCmd", {"Tesquor", type, Value(std::move(statements)), Value(n), ""});
}

std::string retCode(const Response &r) { return r.params.size() == 5 ? r.params[4].asString() : ""; }

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(ClientSql, CannotCrashTheServerOrReachBeyondItsRequest) {
    ServerProcess server;
    Client client(server);

    // Registering a tokenizer at a made-up address, then using it, ended
    // the process with SIGSEGV.
    const Response reg =
        client.call("RemGetData", {"Tesquor", "select fts3_tokenizer('evil', x'4141414141414141') as t"});
    EXPECT_FALSE(reg.ok);
    const Response use = batch(client, {"create virtual table temp.v using fts3(x, tokenize=evil)"});
    ASSERT_TRUE(use.ok) << use.error;
    EXPECT_EQ(use.result, Value(false));
    ASSERT_TRUE(client.call("RemLoginCheck", {""}).ok) << "the server is gone";

    // What client SQL may not do: set process-wide or connection state,
    // reach the file system, load code. Each is refused both as a query and
    // inside a batch.
    const std::vector<std::string> refused = {
        "pragma hard_heap_limit=100000",
        "pragma soft_heap_limit=100000",
        "pragma threads=4",
        "pragma mmap_size=1000000000",
        "select file from pragma_database_list", // the server's paths
        "pragma cache_size=-1000000",
        "pragma journal_mode=delete",
        "pragma main.locking_mode=exclusive",
        "pragma temp_store_directory='/tmp'",
        "pragma synchronous=off",
        "pragma writable_schema=on",
        "pragma trusted_schema=on",
        "pragma schema_version=1",
        "pragma user_version=7",
        "pragma busy_timeout=0",
        "pragma query_only=1",
        "pragma wal_checkpoint(truncate)",
        "pragma shrink_memory",
        "pragma no_such_pragma",
        "select fts3_tokenizer('simple') as t",
        "select load_extension('libm.so.6') as t",
    };
    const std::string before = snapshot(server);
    for (const auto &sql : refused) {
        SCOPED_TRACE(sql);
        const Response q = client.call("RemGetData", {"Tesquor", sql});
        EXPECT_FALSE(q.ok);
        EXPECT_TRUE(contains(q.error, "not authorized")) << q.error;
        const Response b = batch(client, {sql});
        ASSERT_TRUE(b.ok) << b.error;
        EXPECT_EQ(b.result, Value(false));
        EXPECT_TRUE(contains(retCode(b), "not authorized")) << retCode(b);
    }
    EXPECT_EQ(snapshot(server), before);
    EXPECT_EQ(server.scalar("pragma user_version"), "0");

    // Reading the schema and checking integrity still work.
    struct Allowed {
        std::string sql, column, expected;
    };
    const std::vector<Allowed> allowed = {
        {"pragma table_info(UserInfo)", "name", "UserID"},
        {"select name from pragma_table_info('SystemSet')", "name", "SysID"},
        {"pragma table_xinfo(SchoolInfo)", "name", "SchoolID"},
        {"pragma integrity_check", "integrity_check", "ok"},
        {"pragma quick_check", "quick_check", "ok"},
        {"pragma foreign_key_check", "table", ""},
        {"pragma index_list(UserInfo)", "name", ""},
        {"pragma user_version", "user_version", "0"},
        {"pragma journal_mode", "journal_mode", "wal"},
    };
    for (const auto &a : allowed) {
        SCOPED_TRACE(a.sql);
        const Response r = client.call("RemGetValues", {"Tesquor", a.sql, a.column});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.result, Value(a.expected));
    }
}

TEST(ClientSql, AHeapLimitPragmaLeavesEveryoneElseWorking) {
    ServerProcess server;
    Client hostile(server);
    // Small enough that any later request needs more.
    hostile.call("RemGetData", {"Tesquor", "pragma hard_heap_limit=1000"});
    batch(hostile, {"pragma soft_heap_limit=1000"});

    Client other(server);
    ASSERT_TRUE(other.call("RemLoginCheck", {""}).ok);
    const Response list = other.call("RemGetData", {"Tesquor", "select * from UserInfo"});
    ASSERT_TRUE(list.ok) << list.error;
    EXPECT_EQ(list.result.asPacket()->rows.size(), 202u);
    const Response write = batch(other, {"update UserInfo set CurState='获得派位' where UserID=3"});
    ASSERT_TRUE(write.ok) << write.error;
    EXPECT_EQ(write.result, Value(true)) << retCode(write);
}

TEST(RequestTimeLimit, EndlessStatementIsStoppedRolledBackAndFreesTheLock) {
    ServerOptions options;
    options.serveArgs = {"--statement-timeout", "2"};
    ServerProcess server(options);
    Client runaway = patientClient(server);

    const auto start = Clock::now();
    const Response r = batch(runaway, {"update UserInfo set CurState='获得派位' where UserID=3", kEndless});
    const auto took = Clock::now() - start;
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.result, Value(false));
    EXPECT_TRUE(contains(retCode(r), "服务器处理这项操作超过了2秒的时限，所有更改均已撤销，请稍后重试")) << retCode(r);
    EXPECT_GE(took, std::chrono::seconds(2));
    EXPECT_EQ(server.scalar("select CurState from UserInfo where UserID=3"), "审核通过");

    // A query is stopped the same way; the connection stays usable.
    const Response q = runaway.call("RemGetData", {"Tesquor", kEndless});
    EXPECT_FALSE(q.ok);
    EXPECT_TRUE(contains(q.error, "服务器处理这项操作超过了2秒的时限，本次操作未执行，请稍后重试")) << q.error;

    Client other = patientClient(server);
    const Response w = batch(other, {"update UserInfo set CurState='获得派位' where UserID=4"});
    ASSERT_TRUE(w.ok) << w.error;
    EXPECT_EQ(w.result, Value(true)) << retCode(w);
    EXPECT_EQ(batch(runaway, {"update UserInfo set CurState='获得派位' where UserID=5"}).result, Value(true));
    EXPECT_EQ(server.scalar("select group_concat(UserID) from UserInfo where CurState='获得派位'"), "4,5");
}

TEST(BatchAnswer, ABatchWhoseAnswerCannotBeSentIsNotStored) {
    ServerProcess server;
    Client client(server);
    // The answer carries the batch type back twice: over the frame limit.
    const std::string type(33u * 1024u * 1024u, 'x');
    const Response r = batch(client, {"update UserInfo set CurState='获得派位' where UserID=3"}, type);
    EXPECT_FALSE(r.ok && r.result == Value(true));
    EXPECT_TRUE(contains(r.error, "64MB") && contains(r.error, "所有更改均已撤销")) << r.error.substr(0, 300);
    EXPECT_EQ(server.scalar("select CurState from UserInfo where UserID=3"), "审核通过");
    EXPECT_EQ(batch(client, {"update UserInfo set CurState='获得派位' where UserID=4"}).result, Value(true));
}

// The first cell of a query on any database file, read-only; "" for NULL
// or no row. A file that cannot be opened or read throws, with SQLite's reason.
std::string scalarIn(const std::filesystem::path &file, const std::string &sql) {
    sqlite3 *raw = nullptr;
    const int opened = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    const std::unique_ptr<sqlite3, int (*)(sqlite3 *)> db(raw, sqlite3_close_v2);
    const auto fail = [&](const char *what) {
        throw std::runtime_error(std::string(what) + " " + file.string() + ": " +
                                 (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(opened)));
    };
    if (opened != SQLITE_OK) fail("cannot open");
    sqlite3_busy_timeout(raw, 5000);
    sqlite3_stmt *stmtRaw = nullptr;
    if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmtRaw, nullptr) != SQLITE_OK) fail("cannot read");
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> stmt(stmtRaw, sqlite3_finalize);
    const int rc = sqlite3_step(stmtRaw);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail("cannot read");
    const unsigned char *text = rc == SQLITE_ROW ? sqlite3_column_text(stmtRaw, 0) : nullptr;
    return text ? reinterpret_cast<const char *>(text) : "";
}

// Waits (up to 20 s) until someone holds the database's write lock: a
// write transaction of our own cannot begin. One that does is ended at once.
bool waitUntilWriteLocked(const std::filesystem::path &file) {
    sqlite3 *raw = nullptr;
    const int opened = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    const std::unique_ptr<sqlite3, int (*)(sqlite3 *)> db(raw, sqlite3_close_v2);
    if (opened != SQLITE_OK) throw std::runtime_error("cannot open " + file.string());
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        const int rc = sqlite3_exec(raw, "begin immediate", nullptr, nullptr, nullptr);
        if (rc == SQLITE_BUSY) return true;
        if (rc != SQLITE_OK) throw std::runtime_error(std::string("begin immediate: ") + sqlite3_errmsg(raw));
        if (sqlite3_exec(raw, "rollback", nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("rollback: ") + sqlite3_errmsg(raw));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(Backup, AKillDuringABackupNeverLeavesAFalseCopy) {
    ServerProcess server;
    constexpr int kRows = 40000; // about 160 MiB: the copy takes a while
    server.exec("create table Big(b blob); with recursive n(x) as (select 1 union all select x+1 from n where x < " +
                std::to_string(kRows) + ") insert into Big select randomblob(4000) from n");
    const auto dir = server.dataDir();
    const auto target = dir / "Copy.db";
    // Files other than the source's and the copy's own.
    auto others = [&] {
        std::set<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(dir)) {
            const auto name = e.path().filename().string();
            if (name.rfind("Tesquor.db", 0) != 0 && name.rfind("Copy.db", 0) != 0) names.insert(name);
        }
        return names;
    };

    Client client(server);
    client.socket.sendFrame(protocol::encodeRequest(
        {kMethodPrefix + "RemBackupAccDB", {"Tesquor", "Tesquor", "Copy", ""}}));
    // Kill as soon as a file of the copy holds 8 MiB.
    bool underWay = false;
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (!underWay && Clock::now() < deadline) {
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
            const auto name = e.path().filename().string();
            const auto size = std::filesystem::file_size(e.path(), ec);
            if (name.rfind("Tesquor.db", 0) != 0 && !ec && size > (8u << 20)) underWay = true;
        }
    }
    server.kill();
    ASSERT_TRUE(underWay) << "the backup never started writing";

    auto whole = [&] {
        return scalarIn(target, "select count(*) from Big") == std::to_string(kRows) &&
               scalarIn(target, "pragma integrity_check") == "ok";
    };
    // The copy may have finished just before the kill; else there is none.
    const bool finished = std::filesystem::exists(target);
    if (finished) EXPECT_TRUE(whole()) << "a file under the backup's name is not a whole copy";

    server.start();
    EXPECT_EQ(others(), std::set<std::string>{}) << "leftovers of the unfinished backup remain";
    if (!finished) {
        Client again(server);
        const Response retry = again.call("RemBackupAccDB", {"Tesquor", "Tesquor", "Copy", ""});
        ASSERT_TRUE(retry.ok) << retry.error;
        EXPECT_EQ(retry.result, Value(true)) << retry.params.at(3).asString();
    }
    EXPECT_TRUE(whole());
    EXPECT_EQ(scalarIn(target, "pragma journal_mode"), "wal");
}

TEST(Writers, QueueBehindALongBatchInsteadOfFailingLocked) {
    ServerOptions options;
    options.serveArgs = {"--statement-timeout", "60"};
    ServerProcess server(options);

    // One batch holds the write lock until its client hangs up.
    auto runaway = std::make_unique<Client>(server);
    runaway->socket.sendFrame(protocol::encodeRequest(
        {kMethodPrefix + "RemExeSqlCmd",
         {"Tesquor", "t", Array{"insert into SchoolInfo values (-1, 'x', 0)", kEndless}, 2, ""}}));
    ASSERT_TRUE(waitUntilWriteLocked(server.databasePath())) << "the runaway batch never took the write lock";
    const int waitingBefore = threadsWaitingOnALock(server);

    constexpr int kWriters = 100;
    constexpr int kBatches = 5;
    std::atomic<int> failures{0};
    std::vector<std::string> messages(kWriters);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            try {
                Client client = patientClient(server, 60);
                for (int b = 0; b < kBatches; ++b) {
                    const std::string id = std::to_string(100 + w * kBatches + b);
                    const Response r = batch(client, {"insert into SchoolInfo values (" + id + ", '分校', 1)"});
                    if (!r.ok || r.result != Value(true)) {
                        ++failures;
                        messages[w] = r.ok ? retCode(r) : r.error;
                    }
                }
            } catch (const std::exception &e) {
                ++failures;
                messages[w] = e.what();
            }
        });
    }
    // Once every writer waits in line, the lock stays held for longer than
    // SQLite's busy timeout of 5 s.
    const bool lined = waitUntilThreadsWait(server, waitingBefore + kWriters, std::chrono::seconds(60));
    EXPECT_TRUE(lined) << "the writers did not all wait in line";
    if (lined) std::this_thread::sleep_for(std::chrono::seconds(6));
    runaway.reset();
    for (auto &t : threads) t.join();
    std::string failed;
    for (const auto &m : messages)
        if (!m.empty() && failed.size() < 2000) failed += m + "\n";
    EXPECT_EQ(failures.load(), 0) << failed;
    EXPECT_FALSE(contains(failed, "locked")) << failed;
    EXPECT_EQ(server.scalar("select count(*) from SchoolInfo where SchoolID >= 100"),
              std::to_string(kWriters * kBatches));
    EXPECT_EQ(server.scalar("select count(*) from SchoolInfo where SchoolID = -1"), "0");
}

} // namespace
} // namespace qv::test
