// qorvane-server under load, against a real server process on loopback.
//
// ReloadBothLists: the main window's reload (waiting list and placed list,
// 100,000 applicants between them) through RemGetData into client-side
// packets, beside SQLite stepping through the same rows of the same queries
// in-process. The counter "ratio" is remote time / SQLite time (budget: 3).
//
// ConcurrentReads: 32 clients, each on its own connection making 200 reads of
// a 1,000-row list; every read must succeed. The argument is the number of
// cores the server may use: its CPU affinity is restricted before the clients
// connect, and each connection's thread inherits it from the accepting
// thread. The clients themselves run unrestricted in this process, so that
// the server's side is what the core count limits.

#include "protocol/message.h"
#include "tests/support/server_process.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <sched.h>
#include <thread>

namespace {

using qv::protocol::Request;
using qv::protocol::Response;
using qv::protocol::Socket;
using qv::protocol::Value;
using qv::test::ServerOptions;
using qv::test::ServerProcess;

const std::string kList = "select UserID,LoginID,UserName,UserType,CurState from UserInfo where UserType='普通帐户' "
                          "and LoginID<>'Guest' and CurState='";
std::string listQuery(const char *state) { return kList + state + "' and RegSchoolID=1 order by UserID desc"; }

ServerProcess &bigServer() {
    static const auto server = [] {
        ServerOptions options;
        options.applicants = 100000;
        auto s = std::make_unique<ServerProcess>(options);
        // Half of them placed, so that each list holds 50,000 rows.
        s->exec("update UserInfo set CurState='获得派位' where UserID % 2 = 0 and UserType='普通帐户' and LoginID<>'Guest'");
        return s;
    }();
    return *server;
}

Socket connect(const ServerProcess &server) {
    return Socket::connectTo(server.host(), server.port(), std::chrono::seconds(5));
}

std::shared_ptr<const qv::protocol::Packet> getData(Socket &socket, const std::string &sql) {
    const Response r = qv::protocol::call(socket, Request{"TServerMethods1.RemGetData", {"Tesquor", sql}});
    if (!r.ok) throw std::runtime_error(r.error);
    return r.result.asPacket();
}

// SQLite alone: step through the rows of one query, touching every cell.
// Every result code is checked: a refused prepare or step (the server may
// hold a lock for a moment) is an error, never a short list.
std::size_t stepQuery(sqlite3 *db, const std::string &sql) {
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string("prepare: ") + sqlite3_errmsg(db));
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> stmt(raw, sqlite3_finalize);
    std::size_t rows = 0;
    std::size_t bytes = 0;
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_int64(raw, 0));
        for (int i = 1; i < 5; ++i) {
            benchmark::DoNotOptimize(sqlite3_column_text(raw, i));
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(raw, i));
        }
        ++rows;
    }
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("step: ") + sqlite3_errmsg(db));
    benchmark::DoNotOptimize(bytes);
    return rows;
}

// The reference connection, read-only, waiting out the server's locks.
using Db = std::unique_ptr<sqlite3, int (*)(sqlite3 *)>;
Db openReference(const ServerProcess &server) {
    sqlite3 *raw = nullptr;
    const int rc = sqlite3_open_v2(server.databasePath().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    Db db(raw, sqlite3_close_v2);
    if (rc != SQLITE_OK) throw std::runtime_error(std::string("open: ") + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    sqlite3_busy_timeout(raw, 10000);
    return db;
}

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void ReloadBothLists(benchmark::State &state) {
    ServerProcess &server = bigServer();
    Socket socket = connect(server);
    const Db db = openReference(server);
    const std::string waiting = listQuery("审核通过");
    const std::string placed = listQuery("获得派位");

    double sqliteTime = 0;
    double remoteTime = 0;
    std::size_t rows = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        std::size_t stepped = 0;
        try {
            stepped = stepQuery(db.get(), waiting) + stepQuery(db.get(), placed);
        } catch (const std::exception &e) {
            state.SkipWithError(e.what());
            break;
        }
        const auto t1 = Clock::now();
        const auto a = getData(socket, waiting);
        const auto b = getData(socket, placed);
        const auto t2 = Clock::now();
        rows = a->rows.size() + b->rows.size();
        if (rows != stepped || rows != 100000) {
            state.SkipWithError("row counts differ");
            break;
        }
        sqliteTime += seconds(t0, t1);
        remoteTime += seconds(t1, t2);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["sqlite_ms"] = sqliteTime / n * 1e3;
    state.counters["remote_ms"] = remoteTime / n * 1e3;
    state.counters["ratio"] = remoteTime / sqliteTime;
}
BENCHMARK(ReloadBothLists)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The remote half alone, for profiling.
void RemGetData100k(benchmark::State &state) {
    ServerProcess &server = bigServer();
    Socket socket = connect(server);
    const std::string all = "select UserID,LoginID,UserName,UserType,CurState from UserInfo where UserType='普通帐户' "
                            "and LoginID<>'Guest' and RegSchoolID=1 order by UserID desc";
    for (auto _ : state) benchmark::DoNotOptimize(getData(socket, all)->rows.size());
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(RemGetData100k)->Unit(benchmark::kMillisecond);

void ConcurrentReads(benchmark::State &state) {
    constexpr int kClients = 32;
    constexpr int kReads = 200;
    const int cores = static_cast<int>(state.range(0));
    ServerOptions options;
    options.applicants = 1000;
    ServerProcess server(options);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = 0; c < cores; ++c) CPU_SET(c, &set);
    if (sched_setaffinity(server.pid(), sizeof set, &set) != 0) {
        state.SkipWithError("cannot restrict the server's cores");
        return;
    }
    const std::string list = listQuery("审核通过");

    std::int64_t requests = 0;
    for (auto _ : state) {
        std::atomic<int> failures{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&] {
                try {
                    Socket socket = connect(server);
                    for (int i = 0; i < kReads; ++i)
                        if (getData(socket, list)->rows.size() != 1000) ++failures;
                } catch (const std::exception &) {
                    ++failures;
                }
            });
        }
        for (auto &t : clients) t.join();
        if (failures) state.SkipWithError("a read failed");
        requests += kClients * kReads;
    }
    state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
}
BENCHMARK(ConcurrentReads)
    ->Arg(1)
    ->Arg(2)
    ->Arg(static_cast<int>(std::max(2u, std::thread::hardware_concurrency())))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

} // namespace

BENCHMARK_MAIN();
