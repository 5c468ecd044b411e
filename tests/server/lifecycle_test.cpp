// The server's process: init, a clean stop, a hard kill in the middle of a
// batch, many clients at once, and a write-ahead log that stays bounded.

#include "protocol/des.h"
#include "tests/server/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>

namespace qv::test {
namespace {

std::string hexPassword(const std::string &ascii) {
    const std::u16string hex = des::DesCipherHex(std::u16string(ascii.begin(), ascii.end()), des::kSignInKey);
    return std::string(hex.begin(), hex.end());
}

TEST(ServerInit, DemoDataIsWhatTheClientExpects) {
    ServerOptions options;
    options.applicants = 25;
    options.adminPassword = "s3cret!";
    options.startServing = false;
    ServerProcess server(options);
    EXPECT_EQ(server.query("select UserType, RegSchoolID from UserInfo where LoginID='Admin'"),
              (std::vector<SqlRow>{{"管理帐户", "1"}}));
    EXPECT_EQ(server.scalar("select UserPwd from UserInfo where LoginID='Admin'"), hexPassword("s3cret!"));
    EXPECT_EQ(server.scalar("select count(*) from UserInfo where LoginID='Guest'"), "1");
    EXPECT_EQ(server.scalar("select count(*) from UserInfo where UserType='普通帐户' and CurState='审核通过' "
                            "and RegSchoolID=1 and LoginID<>'Guest' and length(LoginID)=18"),
              "25");
    EXPECT_EQ(server.query("select SchoolID, ManUserID from SchoolInfo"), (std::vector<SqlRow>{{"1", "1"}}));
    EXPECT_EQ(server.query("select SetName, StartValue from SystemSet where ManUserID=1 order by SysID"),
              (std::vector<SqlRow>{{"ShakNum", "10"}, {"ShakSpeed", "中速"}, {"PrintTitle", "派位名单"}}));
    EXPECT_EQ(server.scalar("pragma journal_mode"), "wal");
}

TEST(ServerInit, DefaultAdminPasswordIsTheDocumentedOne) {
    ServerOptions options; // no --admin-password
    options.startServing = false;
    ServerProcess server(options);
    EXPECT_EQ(server.scalar("select UserPwd from UserInfo where LoginID='Admin'"), hexPassword("908172"));
}

TEST(ServerInit, RefusesBadArguments) {
    ServerOptions options;
    options.demo = false;
    options.startServing = false;
    ServerProcess existing(options); // an empty database with the schema
    EXPECT_EQ(existing.scalar("select count(*) from UserInfo"), "0");
    const std::string dir = existing.dataDir().string();
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int exitCode;
    };
    const std::vector<Case> cases = {
        {"existing database", {"init", "--data-dir", dir, "--database", "Tesquor"}, 1},
        {"name with a slash", {"init", "--data-dir", dir, "--database", "a/b"}, 2},
        {"name with dots", {"init", "--data-dir", dir, "--database", ".."}, 2},
        {"no database", {"init", "--data-dir", dir}, 2},
        {"negative applicants", {"init", "--data-dir", dir, "--database", "X", "--demo", "--applicants", "-1"}, 2},
        {"applicants without demo", {"init", "--data-dir", dir, "--database", "X", "--applicants", "5"}, 2},
        {"empty password", {"init", "--data-dir", dir, "--database", "X", "--demo", "--admin-password", ""}, 1},
        {"password with blanks", {"init", "--data-dir", dir, "--database", "X", "--demo", "--admin-password", " 1 "}, 1},
        {"unknown command", {"destroy"}, 2},
        {"unknown option", {"serve", "--verbose"}, 2},
        {"port out of range", {"serve", "--port", "70000"}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const CommandResult r = ServerProcess::run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_FALSE(r.err.empty());
    }
    EXPECT_FALSE(std::filesystem::exists(existing.dataDir() / "X.db"));
}

TEST(ServerProcessLife, TermStopsCleanlyWithAClientConnected) {
    ServerProcess server;
    Client idle(server);
    ASSERT_TRUE(idle.call("RemLoginCheck", {""}).ok);
    EXPECT_EQ(server.stop(), 0);
    server.start(); // same data, same port
    Client again(server);
    EXPECT_TRUE(again.call("RemLoginCheck", {""}).ok);
}

TEST(ServerProcessLife, KillDuringABatchLeavesItWhollyAbsent) {
    ServerProcess server;
    const std::string before = snapshot(server);
    const auto wal = server.databasePath().string() + "-wal";
    const auto walSize = [&] {
        std::error_code ec;
        const auto n = std::filesystem::file_size(wal, ec);
        return ec ? std::uintmax_t{0} : n;
    };
    const auto walBefore = walSize();

    // First a quick change, then a statement that writes for many seconds.
    Client client(server);
    const std::string batch =
        protocol::encodeRequest({kMethodPrefix + "RemExeSqlCmd",
                                 {"Tesquor", "更新派位状态",
                                  Array{"update UserInfo set CurState='获得派位' where UserID<100",
                                        "insert into SchoolInfo with recursive n(x) as (select 1 union all select x + 1 from n "
                                        "where x < 200000000) select x, 'x', 0 from n"},
                                  2, ""}});
    client.socket.sendFrame(batch);
    // The batch is under way once its pages start to reach the journal.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (walSize() < walBefore + (4u << 20) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(walSize(), walBefore + (4u << 20)) << "the batch did not start writing";
    server.kill();

    server.start();
    EXPECT_EQ(snapshot(server), before);
    Client after(server);
    const Response r = after.call("RemGetValues", {"Tesquor", "select count(*) as n from UserInfo where CurState='审核通过'", "n"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.result, Value("202"));
}

// The server's address space in bytes, from /proc.
std::uint64_t addressSpace(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024u;
    throw std::runtime_error("no VmSize for the server");
}

TEST(ServerProcessLife, NoThreadOrNoMemoryEndsOnlyThatConnection) {
    ServerProcess server;
    Client first(server);
    ASSERT_TRUE(first.call("RemLoginCheck", {""}).ok);

    // Leave the server 1 MiB of address space beyond what it has mapped: too
    // little for a new thread's stack, and what the running thread has
    // reserved for its heap cannot hold a whole frame of the largest size.
    rlimit before{};
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_AS, nullptr, &before), 0);
    const rlimit tight{addressSpace(server.pid()) + (1u << 20), before.rlim_max};
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_AS, &tight, nullptr), 0);

    {
        Client noThread(server);
        EXPECT_THROW(noThread.call("RemLoginCheck", {""}), protocol::ProtocolError);
    }

    // A frame of the largest size: receiving it runs out of memory on the way.
    const std::uint32_t n = protocol::kMaxFrame;
    std::string bytes = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                         static_cast<char>(n)};
    bytes.append(n, ' ');
    ASSERT_EQ(::send(first.socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    std::string answer;
    ASSERT_TRUE(first.socket.receiveFrame(answer)) << "no answer";
    const Response r = protocol::decodeResponse(answer);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("内存不足"), std::string::npos) << r.error;
    bool closed = false;
    try {
        closed = !first.socket.receiveFrame(answer);
    } catch (const protocol::ProtocolError &) {
        closed = true;
    }
    EXPECT_TRUE(closed);

    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_AS, &before, nullptr), 0);
    Client after(server);
    const Response ok = after.call("RemGetValues", {"Tesquor", "select count(*) as n from UserInfo", "n"});
    ASSERT_TRUE(ok.ok) << ok.error;
    EXPECT_EQ(ok.result, Value("202"));
    const std::string log = server.log();
    EXPECT_NE(log.find("(connection) cannot serve a new connection: "), std::string::npos) << log;
    EXPECT_NE(log.find("(connection) serving a connection failed: out of memory"), std::string::npos) << log;
}

TEST(ServerProcessLife, ManyClientsWriteAtOnceWithoutError) {
    ServerProcess server;
    constexpr int kClients = 10; // 10 x 20 = the 200 demo applicants
    constexpr int kBatches = 20;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t) {
        threads.emplace_back([&, t] {
            try {
                Client client(server);
                for (int b = 0; b < kBatches; ++b) {
                    const int id = 3 + t * kBatches + b;
                    const Response w = client.call(
                        "RemExeSqlCmd", {"Tesquor", "更新派位状态",
                                         Array{"update UserInfo set CurState='获得派位',UpdateDate=getdate() where UserID=" +
                                               std::to_string(id) + " and RegSchoolID=1"},
                                         1, ""});
                    const Response r = client.call("RemGetData", {"Tesquor", "select UserID from UserInfo"});
                    if (!w.ok || !w.result.asBool() || !r.ok) ++failures;
                }
            } catch (const std::exception &) {
                ++failures;
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(server.scalar("select count(*) from UserInfo where CurState='获得派位'"),
              std::to_string(kClients * kBatches));
}

// The WAL index (the -shm file) as SQLite keeps it: the frames the WAL holds
// now, and the salt that changes each time the WAL starts over. Nothing when
// the index cannot be read or was caught mid-change (its two copies differ).
struct WalIndex {
    std::uint32_t frames = 0;
    std::uint32_t salt = 0;
};

std::optional<WalIndex> readWalIndex(const std::string &shm) {
    std::ifstream in(shm, std::ios::binary);
    char header[96];
    if (!in.read(header, sizeof header) || std::memcmp(header, header + 48, 48) != 0) return std::nullopt;
    WalIndex index;
    std::memcpy(&index.frames, header + 16, 4);
    std::memcpy(&index.salt, header + 32, 4);
    return index;
}

TEST(ServerProcessLife, UnderAWriteLoadTheWalStaysBoundedAndEveryBatchSurvivesAKill) {
    ServerOptions options;
    options.applicants = 20000;
    ServerProcess server(options);
    const auto wal = server.databasePath().string() + "-wal";
    const auto pageSize = std::stoull(server.scalar("pragma page_size"));
    // About 40,000 pages are written in all: ten times what the WAL may hold.
    constexpr int kWriters = 16;
    constexpr int kBatches = 50;
    constexpr int kRows = 50; // rows of 4,000 bytes: a page each
    std::atomic<bool> writing{true};
    std::atomic<std::uintmax_t> largest{0};
    // The frames written in all: the most each run of the WAL held, summed.
    std::uintmax_t framesWritten = 0;
    std::thread watcher([&] {
        WalIndex run;
        while (writing) {
            std::error_code ec;
            const auto n = std::filesystem::file_size(wal, ec);
            if (!ec && n > largest) largest = n;
            if (const auto index = readWalIndex(wal.substr(0, wal.size() - 4) + "-shm")) {
                if (index->salt != run.salt) {
                    framesWritten += run.frames;
                    run = {0, index->salt};
                }
                run.frames = std::max(run.frames, index->frames);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        framesWritten += run.frames;
    });
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            try {
                Client writer(server);
                Client reader(server);
                for (int b = 0; b < kBatches; ++b) {
                    const int first = 1000 + (w * kBatches + b) * kRows;
                    const Response r = writer.call(
                        "RemExeSqlCmd",
                        {"Tesquor", "t", pageRowsBatch(first, kRows), 1, ""});
                    if (!r.ok || r.result != Value(true)) ++failures;
                    // Lists long enough that some are always being read.
                    if (!reader.call("RemGetData", {"Tesquor", "select * from UserInfo"}).ok) ++failures;
                }
            } catch (const std::exception &) {
                ++failures;
            }
        });
    }
    for (auto &t : threads) t.join();
    writing = false;
    watcher.join();
    server.kill();
    EXPECT_EQ(failures.load(), 0);

    // Written: at least kWriters * kBatches * kRows pages, with the table's
    // inner pages and the header page each batch rewrites. The WAL holds at
    // most what is written between two checkpoints, with room for a lag.
    const std::uintmax_t written = framesWritten * (pageSize + 24);
    EXPECT_GE(framesWritten, std::uintmax_t{kWriters} * kBatches * kRows) << "the WAL index was not followed";
    EXPECT_LT(largest.load(), written / 4)
        << "the WAL grew to " << (largest.load() >> 20) << " MiB of " << (written >> 20) << " MiB written";

    server.start();
    EXPECT_EQ(server.scalar("select count(*) from SchoolInfo where SchoolID >= 1000"),
              std::to_string(kWriters * kBatches * kRows));
    EXPECT_EQ(server.scalar("pragma integrity_check"), "ok");
}

} // namespace
} // namespace qv::test
