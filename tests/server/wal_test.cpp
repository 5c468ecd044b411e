// The WAL under writers and overlapping readers, and writers waiting for
// their turn, against a real server process.

#include "tests/server/wire.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <thread>

namespace qv::test {
namespace {

using Clock = std::chrono::steady_clock;
using protocol::Request;

std::uintmax_t fileSize(const std::filesystem::path &file) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(file, ec);
    return ec ? 0 : n;
}

// ---- the server's threads, as /proc shows them ----------------------------

std::set<pid_t> threadsOf(pid_t pid) {
    std::set<pid_t> out;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        out.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    return out;
}

std::string taskFile(pid_t pid, pid_t tid, const char *name) {
    return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/" + name;
}

// The system call a thread is blocked in (-1 when it runs or is gone).
long blockedIn(pid_t pid, pid_t tid) {
    std::ifstream in(taskFile(pid, tid, "syscall"));
    long number = -1;
    return in >> number ? number : -1;
}

constexpr long kFutex = 202; // x86-64: where a thread waits on a mutex or a condition

long voluntarySwitches(pid_t pid, pid_t tid) {
    std::ifstream in(taskFile(pid, tid, "status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

// Waits (bounded) until `count` threads that are not in `before` wait on a
// condition: writers in line for their turn.
std::vector<pid_t> waitForWaitingThreads(pid_t pid, const std::set<pid_t> &before, std::size_t count) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    std::vector<pid_t> waiting;
    while (Clock::now() < deadline) {
        waiting.clear();
        for (const pid_t tid : threadsOf(pid))
            if (!before.count(tid) && blockedIn(pid, tid) == kFutex) waiting.push_back(tid);
        if (waiting.size() >= count) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return waiting;
}

// A batch that runs until its client hangs up (or its time limit): it holds
// the write turn meanwhile.
const std::string kEndlessBatch =
    "insert into SchoolInfo select count(*), 'held', 0 from (with recursive n(x) as (select 1 union all "
    "select x + 1 from n where x < 4000000000) select x from n)";

Request batch(const std::string &sql) { return {kMethodPrefix + "RemExeSqlCmd", {"Tesquor", "t", Array{sql}, 1, ""}}; }

// True once a writer of this server holds the database's write lock.
bool writeLockTaken(const ServerProcess &server) {
    sqlite3 *db = nullptr;
    sqlite3_open_v2(server.databasePath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    const bool taken = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_BUSY;
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return taken;
}

// A client whose endless batch holds the write turn once the constructor returns.
struct TurnHolder {
    Client client;
    explicit TurnHolder(const ServerProcess &server) : client(server) {
        client.socket.sendFrame(protocol::encodeRequest(batch(kEndlessBatch)));
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!writeLockTaken(server) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!writeLockTaken(server)) throw std::runtime_error("the endless batch did not start");
    }
    // Hanging up stops the batch and passes the turn on.
    void hangUp() { client.socket.close(); }
};

// ---- the WAL while reads overlap --------------------------------------------

// A read holding one snapshot while it counts the rows of a join of the
// applicants with themselves, `k` at a time.
constexpr int kApplicants = 400;
std::string slowRead(std::int64_t k) {
    return "select count(*) as c from UserInfo a, UserInfo b, (select UserID from UserInfo limit " +
           std::to_string(k) + ") c where a.UserID + b.UserID + c.UserID > 0";
}
constexpr std::int64_t kUsers = kApplicants + 2; // with Admin and Guest

// The size of the slow read that takes about `target` on this machine now.
std::int64_t slowReadSize(Client &client, std::chrono::milliseconds target) {
    constexpr std::int64_t kProbe = 10;
    const auto t0 = Clock::now();
    const Response r = client.call("RemGetValues", {"Tesquor", slowRead(kProbe), "c"});
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r.ok) throw std::runtime_error("the probe read failed: " + r.error);
    const double k = static_cast<double>(kProbe) * std::chrono::duration<double>(target).count() / std::max(took, 1e-3);
    return std::clamp<std::int64_t>(static_cast<std::int64_t>(k), 1, kUsers);
}

TEST(WalUnderOverlappingReads, StaysUnderItsBoundWhileEveryReadAndEveryWriteSucceeds) {
    ServerOptions options;
    options.applicants = kApplicants;
    ServerProcess server(options);
    const auto wal = server.databasePath().string() + "-wal";
    constexpr std::uintmax_t kBound = 64u << 20;
    // Written in all: half as much again as the bound, in batches of 50 rows
    // of 4,000 bytes (a page each).
    constexpr int kWriters = 4;
    constexpr int kRows = 50;
    constexpr int kBatches = static_cast<int>((kBound * 3 / 2) / 4096 / kRows / kWriters);
    // Readers that always overlap, each read (about 0.4 s) within the second
    // that a reset may hold new reads back.
    constexpr int kReaders = 4;
    Client probe(server);
    const std::int64_t readSize = slowReadSize(probe, std::chrono::milliseconds(400));
    const std::string expected = std::to_string(kUsers * kUsers * readSize);

    std::atomic<bool> writing{true};
    std::atomic<bool> overBound{false};
    std::atomic<std::uintmax_t> largest{0};
    std::thread watcher([&] {
        const auto deadline = Clock::now() + std::chrono::seconds(100);
        while (writing) {
            const auto n = fileSize(wal);
            if (n > largest) largest = n;
            if (n >= kBound) overBound = true;
            if (overBound || Clock::now() > deadline) writing = false; // fail fast
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::atomic<int> reads{0};
    std::atomic<int> readFailures{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            try {
                Client reader(server);
                while (writing) {
                    const Response a = reader.call("RemGetValues", {"Tesquor", slowRead(readSize), "c"});
                    if (!a.ok || a.result != Value(expected)) ++readFailures;
                    ++reads;
                }
            } catch (const std::exception &) {
                ++readFailures;
            }
        });
    }
    std::atomic<int> written{0};
    std::atomic<int> writeFailures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            try {
                Client writer(server);
                for (int b = 0; b < kBatches && writing; ++b) {
                    const int first = 1000 + (w * kBatches + b) * kRows;
                    const Response r = writer.call(
                        "RemExeSqlCmd",
                        {"Tesquor", "t", pageRowsBatch(first, kRows), 1, ""});
                    if (r.ok && r.result == Value(true)) ++written;
                    else ++writeFailures;
                }
            } catch (const std::exception &) {
                ++writeFailures;
            }
        });
    }
    for (auto &t : writers) t.join();
    writing = false;
    for (auto &t : readers) t.join();
    watcher.join();

    EXPECT_FALSE(overBound.load()) << "the WAL reached " << (largest.load() >> 20) << " MiB";
    EXPECT_LT(largest.load(), kBound) << "the WAL reached " << (largest.load() >> 20) << " MiB";
    EXPECT_EQ(written.load(), kWriters * kBatches) << "batches written before the WAL passed its bound or time ran out";
    EXPECT_EQ(writeFailures.load(), 0);
    EXPECT_EQ(readFailures.load(), 0);
    EXPECT_GT(reads.load(), kReaders);
    EXPECT_EQ(server.scalar("select count(*) from SchoolInfo where SchoolID >= 1000"),
              std::to_string(written.load() * kRows));
}

TEST(WalUnderOverlappingReads, AWriterThatTakesItPastThePressMarkWaitsForTheReadsUnderWay) {
    ServerProcess server;
    const auto wal = server.databasePath().string() + "-wal";
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    // The thread that serves the writer's connection.
    const auto before = threadsOf(server.pid());
    Client writer(server);
    std::set<pid_t> added;
    while (added.empty() && Clock::now() < deadline) {
        for (const pid_t tid : threadsOf(server.pid()))
            if (!before.count(tid)) added.insert(tid);
        if (added.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(added.size(), 1u) << "the writer's connection has no thread of its own";
    const pid_t writerThread = *added.begin();

    // The reader's connection has the database open already.
    Client reader(server);
    ASSERT_TRUE(reader.call("RemGetValues", {"Tesquor", "select count(*) as c from SystemSet", "c"}).ok);

    // One batch of about 52 MiB: its commit takes the WAL past the press
    // mark (12,000 pages, about 48 MiB) at once.
    constexpr int kRows = 13'000;
    writer.socket.sendFrame(protocol::encodeRequest(
        {kMethodPrefix + "RemExeSqlCmd", {"Tesquor", "t", pageRowsBatch(1000, kRows), 1, ""}}));
    // Before its end, a read that lasts until its client hangs up begins: it
    // is under way when the batch commits.
    while (fileSize(wal) < (36u << 20) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GE(fileSize(wal), 36u << 20) << "the batch did not get under way";
    reader.socket.sendFrame(protocol::encodeRequest(
        {kMethodPrefix + "RemGetValues",
         {"Tesquor",
          "select count(*) as c from (with recursive n(x) as (select 1 union all select x + 1 from n "
          "where x < 4000000000) select x from n)",
          "c"}}));
    ASSERT_TRUE(waitUntilServerHasRead(reader.socket, std::chrono::seconds(30)));

    // Once the batch has committed, its writer (in its turn, its answer not
    // sent) waits for the read, for a second at most.
    const auto waiting = [&] {
        return blockedIn(server.pid(), writerThread) == kFutex && !readableWithin(writer.socket, std::chrono::milliseconds(0));
    };
    const auto committed = [&] { return server.scalar("select max(rowid) from SchoolInfo") == std::to_string(1 + kRows); };
    while (!(waiting() && committed()) && !readableWithin(writer.socket, std::chrono::milliseconds(0)) &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(waiting()) << "the writer answered without waiting for the read under way (answered: "
                           << readableWithin(writer.socket, std::chrono::milliseconds(0)) << ")";
    ASSERT_TRUE(committed());

    // The read ends: the writer answers.
    reader.socket.close();
    const auto answer = answerWithin(writer.socket, std::chrono::seconds(60));
    ASSERT_TRUE(answer && answer->ok && answer->result == Value(true)) << server.log();
}

// ---- compacting -------------------------------------------------------------

TEST(Compacting, LeavesTheWalWithinItsBoundAfterItAndAfterTheNextWrites) {
    ServerProcess server;
    const auto wal = server.databasePath().string() + "-wal";
    constexpr std::uintmax_t kBound = 64u << 20;
    // A database larger than the bound: VACUUM writes all of it to the WAL.
    constexpr int kRows = 20'000; // a page each
    server.exec("insert into SchoolInfo with recursive n(x) as (select 1 union all select x + 1 from n where x < " +
                std::to_string(kRows) + ") select 100000 + x, printf('%.*c', 4000, 'x'), 0 from n");
    ASSERT_GT(fileSize(server.databasePath()), kBound);

    // Another connection has the database open (as clients do): the compact's
    // own is not the last to close, which would fold the WAL away.
    Client client(server);
    Client other(server);
    ASSERT_TRUE(other.call("RemGetValues", {"Tesquor", "select count(*) as n from SchoolInfo", "n"}).ok);
    const Response compacted = client.call("RemCompacAccDB", {"Tesquor", "Tesquor", ""});
    ASSERT_TRUE(compacted.ok) << compacted.error;
    ASSERT_EQ(compacted.result, Value(true)) << compacted.params.at(2).asString();
    EXPECT_LT(fileSize(wal), kBound) << "after compacting, the WAL holds " << (fileSize(wal) >> 20) << " MiB";

    for (int b = 0; b < 10; ++b) {
        const Response r = client.call("RemExeSqlCmd", {"Tesquor", "t", pageRowsBatch(1000 + b * 50, 50), 1, ""});
        ASSERT_TRUE(r.ok && r.result == Value(true)) << r.error;
    }
    EXPECT_LT(fileSize(wal), kBound) << "after the next writes, the WAL holds " << (fileSize(wal) >> 20) << " MiB";
    EXPECT_EQ(server.scalar("select count(*) from SchoolInfo"), std::to_string(kRows + 1 + 500));
}

// ---- writers in line ------------------------------------------------------

TEST(WritersInLine, SleepUntilTheTurnIsTheirsThenAllWrite) {
    ServerProcess server;
    constexpr int kWaiters = 100;
    TurnHolder holder(server);
    const auto before = threadsOf(server.pid());
    std::vector<Client> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back(server);
        waiters.back().socket.sendFrame(protocol::encodeRequest(
            batch("insert into SchoolInfo values(" + std::to_string(5000 + i) + ", 'queued', 0)")));
    }
    const auto waiting = waitForWaitingThreads(server.pid(), before, kWaiters);
    ASSERT_GE(waiting.size(), std::size_t{kWaiters}) << "writers in line";

    // How often each waiting writer wakes while the turn stays taken: a
    // writer in line has nothing to do until it is its turn.
    std::map<pid_t, long> start;
    for (const pid_t tid : waiting) start[tid] = voluntarySwitches(server.pid(), tid);
    std::this_thread::sleep_for(std::chrono::seconds(1)); // the span observed, not a wait for something
    std::vector<long> wakes;
    for (const auto &[tid, n] : start) wakes.push_back(voluntarySwitches(server.pid(), tid) - n);
    std::sort(wakes.begin(), wakes.end());
    EXPECT_LE(wakes[wakes.size() / 2], 2) << "a writer in line woke " << wakes[wakes.size() / 2]
                                          << " times in a second (median)";

    holder.hangUp();
    for (auto &waiter : waiters) {
        const auto r = answerWithin(waiter.socket, std::chrono::seconds(60));
        ASSERT_TRUE(r.has_value()) << "a writer in line got no answer";
        EXPECT_TRUE(r->ok && r->result == Value(true)) << r->error;
    }
    EXPECT_EQ(server.scalar("select count(*) from SchoolInfo where SchoolName='queued'"), std::to_string(kWaiters));
    EXPECT_EQ(server.scalar("select count(*) from SchoolInfo where SchoolName='held'"), "0");
}

TEST(WritersInLine, OneWhoseClientHangsUpLeavesTheLineAtOnce) {
    ServerProcess server;
    TurnHolder holder(server);
    const auto before = threadsOf(server.pid());
    Client waiter(server);
    waiter.socket.sendFrame(protocol::encodeRequest(batch("insert into SchoolInfo values(6000, 'gone', 0)")));
    ASSERT_EQ(waitForWaitingThreads(server.pid(), before, 1).size(), 1u) << "the writer is in line";
    waiter.socket.close();

    // Its request ends (and is logged) while the turn is still taken, long
    // before its time limit (60 s).
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (server.log().find("RemExeSqlCmd") == std::string::npos && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(server.log().find("RemExeSqlCmd"), std::string::npos) << server.log();
    EXPECT_TRUE(writeLockTaken(server)) << "the endless batch still holds the turn";
    holder.hangUp();
    EXPECT_EQ(server.scalar("select count(*) from SchoolInfo where SchoolName='gone'"), "0");
}

} // namespace
} // namespace qv::test
