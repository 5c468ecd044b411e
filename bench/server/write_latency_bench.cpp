// Write latency under concurrent writers, against a real server process on
// loopback: W writers, each on its own connection, record draw batches
// (RemExeSqlCmd of one UPDATE, as the client does) for a few seconds. The
// counters are the latency p50 / p99 / max over all batches and the number of
// batches refused "database is locked" (which must be 0). At the end the
// fairness figure p99(64 writers) / p50(1 writer) is printed.
//
// WalUnderOverlappingReads: 4 writers of page-sized rows and 4 readers whose
// reads (of about 0.3 s or 1.5 s each) overlap, so that some reader always
// holds a snapshot. The counters are the WAL's largest size, the write
// latency p50 / p99 / max and the reads and writes that failed.

#include "protocol/message.h"
#include "tests/support/server_process.h"

#include <benchmark/benchmark.h>

#include <filesystem>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

namespace {

using qv::protocol::Array;
using qv::protocol::Request;
using qv::protocol::Response;
using qv::protocol::Socket;
using qv::test::ServerOptions;
using qv::test::ServerProcess;
using Clock = std::chrono::steady_clock;

// How long each WriteLatency iteration keeps its writers busy.
constexpr auto kRunFor = std::chrono::seconds(4);

struct Figures {
    double p50 = 0, p99 = 0, max = 0;
};
// Filled by WriteLatency for each writer count it runs, and read by main for the fairness figure.
std::map<int, Figures> g_figures; // by writer count

// Expects ascending order and returns 0 for an empty list. The index is p × (n − 1), rounded to
// nearest: with 1,000 values and p = 0.99, 989.01 + 0.5 gives index 989.
double percentile(std::vector<double> &sorted, double p) {
    if (sorted.empty()) return 0;
    const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

// Starts its own server with 1,000 applicants for each writer count, so runs do not share a
// database.
void WriteLatency(benchmark::State &state) {
    const int writers = static_cast<int>(state.range(0));
    ServerOptions options;
    options.applicants = 1000;
    ServerProcess server(options);

    std::vector<double> latencies;
    std::mutex latenciesMutex;
    // Refusals naming the lock are counted apart from other failures, since that count must stay
    // 0.
    std::atomic<int> locked{0};
    std::atomic<int> failures{0};
    for (auto _ : state) {
        std::vector<std::thread> threads;
        // One deadline for all writers, fixed before any of them starts.
        const auto end = Clock::now() + kRunFor;
        for (int w = 0; w < writers; ++w) {
            threads.emplace_back([&, w] {
                std::vector<double> mine;
                try {
                    Socket socket = Socket::connectTo(server.host(), server.port(), std::chrono::seconds(10));
                    for (int i = 0; Clock::now() < end; ++i) {
                        // Spreads writers over 1,000 consecutive IDs from 3: writer 1's first
                        // batch hits 3 + 7919 % 1000 = 922.
                        const int id = 3 + (w * 7919 + i) % 1000;
                        const Request request{
                            "TServerMethods1.RemExeSqlCmd",
                            {"Tesquor", "更新派位状态",
                             Array{"update UserInfo set CurState='获得派位',UpdateDate=getdate() where UserID=" +
                                   std::to_string(id) + " and RegSchoolID=1"},
                             1, ""}};
                        // Only the call is timed, not the building of the request.
                        const auto t0 = Clock::now();
                        const Response r = qv::protocol::call(socket, request);
                        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                        // On success the server's message comes back as the fifth parameter.
                        // "locked" in it or in the error counts as a lock refusal; any other call
                        // that is not ok, or returns false, counts as a failure.
                        const std::string text = r.ok ? r.params.at(4).asString() : r.error;
                        if (text.find("locked") != std::string::npos) ++locked;
                        else if (!r.ok || !r.result.asBool()) ++failures;
                    }
                } catch (const std::exception &) {
                    // A lost connection ends this writer, but its batches so far are still merged
                    // below.
                    ++failures;
                }
                // Each thread keeps its own list and takes the shared mutex once, after its loop,
                // so locking never lands inside a timed call.
                std::lock_guard lock(latenciesMutex);
                latencies.insert(latencies.end(), mine.begin(), mine.end());
            });
        }
        for (auto &t : threads) t.join();
    }
    std::sort(latencies.begin(), latencies.end());
    // max is the last element once sorted, and 0 when no batch ran.
    Figures f{percentile(latencies, 0.50), percentile(latencies, 0.99), latencies.empty() ? 0 : latencies.back()};
    g_figures[writers] = f;
    state.counters["batches"] = static_cast<double>(latencies.size());
    state.counters["p50_ms"] = f.p50;
    state.counters["p99_ms"] = f.p99;
    state.counters["max_ms"] = f.max;
    state.counters["locked"] = locked.load();
    state.counters["failed"] = failures.load();
}
// One iteration each, since one already runs 4 s of writers; real time, because the work is on
// other threads and in the server process.
BENCHMARK(WriteLatency)->Arg(1)->Arg(64)->Arg(256)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// A read holding one snapshot while it counts the rows of a join of the
// users with themselves, `k` at a time.
std::string slowRead(std::int64_t k) {
    // Counts a three-way cross join, so for a fixed table the work grows in proportion to k.
    return "select count(*) as c from UserInfo a, UserInfo b, (select UserID from UserInfo limit " +
           std::to_string(k) + ") c where a.UserID + b.UserID + c.UserID > 0";
}

void WalUnderOverlappingReads(benchmark::State &state) {
    // Target length of one read in milliseconds, from the argument: 300 or 1500.
    const auto readFor = std::chrono::milliseconds(state.range(0));
    constexpr int kWriters = 4;
    constexpr int kReaders = 4;
    constexpr int kRows = 25;
    // Shadows the file-wide 4 s: this benchmark runs its threads for 20 s.
    constexpr auto kRunFor = std::chrono::seconds(20);
    ServerOptions options;
    options.applicants = 2000;
    ServerProcess server(options);
    // SQLite keeps the write-ahead log beside the database under this name.
    const auto wal = server.databasePath().string() + "-wal";

    // The read size that takes `readFor` alone.
    Socket probe = Socket::connectTo(server.host(), server.port(), std::chrono::seconds(10));
    // Times one read at k = 2 and scales k linearly to reach readFor. A read that takes 10 ms,
    // aiming at 300 ms, gives k = 2 × 0.3 / 0.01 = 60. The floor on once keeps the division off
    // zero, and the outer max keeps k at least 1.
    constexpr std::int64_t kProbe = 2;
    const auto t0 = Clock::now();
    qv::protocol::call(probe, Request{"TServerMethods1.RemGetValues", {"Tesquor", slowRead(kProbe), "c"}});
    const double once = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto readSize = std::max<std::int64_t>(
        1, static_cast<std::int64_t>(kProbe * std::chrono::duration<double>(readFor).count() / std::max(once, 1e-4)));

    std::vector<double> latencies;
    std::vector<double> readTimes;
    std::mutex latenciesMutex;
    std::atomic<int> readFailures{0};
    std::atomic<int> writeFailures{0};
    std::atomic<int> reads{0};
    std::atomic<std::uintmax_t> largest{0};
    for (auto _ : state) {
        const auto end = Clock::now() + kRunFor;
        std::vector<std::thread> threads;
        // Polls the WAL's size every 2 ms and keeps the largest; a missing file sets the error
        // code and that sample is skipped.
        threads.emplace_back([&] {
            while (Clock::now() < end) {
                std::error_code ec;
                const auto n = std::filesystem::file_size(wal, ec);
                if (!ec && n > largest) largest = n;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        for (int r = 0; r < kReaders; ++r) {
            threads.emplace_back([&, r] {
                try {
                    Socket socket = Socket::connectTo(server.host(), server.port(), std::chrono::seconds(10));
                    // Reader r first waits r/4 of a read: with 300 ms, that is 0, 75, 150 and 225
                    // ms.
                    std::this_thread::sleep_for(readFor * r / kReaders); // staggered, so that they overlap
                    while (Clock::now() < end) {
                        const auto start = Clock::now();
                        const Response a = qv::protocol::call(
                            socket, Request{"TServerMethods1.RemGetValues", {"Tesquor", slowRead(readSize), "c"}});
                        if (a.ok) ++reads;
                        else ++readFailures;
                        // The time is kept whether or not the read succeeded.
                        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                        std::lock_guard lock(latenciesMutex);
                        readTimes.push_back(ms);
                    }
                } catch (const std::exception &) {
                    ++readFailures;
                }
            });
        }
        for (int w = 0; w < kWriters; ++w) {
            threads.emplace_back([&, w] {
                std::vector<double> mine;
                try {
                    Socket socket = Socket::connectTo(server.host(), server.port(), std::chrono::seconds(10));
                    for (int b = 0; Clock::now() < end; ++b) {
                        // Keys never collide across writers or batches: each batch inserts 25 keys
                        // from first, and writer 1's first batch starts at 1000 + 1,000,000 × 25 =
                        // 25,001,000.
                        const int first = 1000 + (w * 1000000 + b) * kRows;
                        // Each row carries a 4,000-character text, since SQLite's printf repeats
                        // 'x' to that precision, so each batch writes about 100,000 characters.
                        const Request request{
                            "TServerMethods1.RemExeSqlCmd",
                            {"Tesquor", "t",
                             Array{"insert into SchoolInfo with recursive n(x) as (select 0 union all select x + 1 "
                                   "from n where x < " + std::to_string(kRows - 1) + ") select " +
                                   std::to_string(first) + " + x, printf('%.*c', 4000, 'x'), 0 from n"},
                             1, ""}};
                        const auto start = Clock::now();
                        const Response r = qv::protocol::call(socket, request);
                        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                        if (!r.ok || !r.result.asBool()) ++writeFailures;
                    }
                } catch (const std::exception &) {
                    ++writeFailures;
                }
                // Merged once, after the loop, as in WriteLatency.
                std::lock_guard lock(latenciesMutex);
                latencies.insert(latencies.end(), mine.begin(), mine.end());
            });
        }
        for (auto &t : threads) t.join();
    }
    std::sort(latencies.begin(), latencies.end());
    // Largest WAL size the sampler saw, in MiB (1 << 20 bytes).
    state.counters["wal_max_MiB"] = static_cast<double>(largest.load()) / (1 << 20);
    state.counters["batches"] = static_cast<double>(latencies.size());
    state.counters["write_p50_ms"] = percentile(latencies, 0.50);
    state.counters["write_p99_ms"] = percentile(latencies, 0.99);
    state.counters["write_max_ms"] = latencies.empty() ? 0 : latencies.back();
    state.counters["reads"] = reads.load();
    std::sort(readTimes.begin(), readTimes.end());
    state.counters["read_p50_ms"] = percentile(readTimes, 0.50);
    state.counters["read_max_ms"] = readTimes.empty() ? 0 : readTimes.back();
    state.counters["read_failed"] = readFailures.load();
    state.counters["write_failed"] = writeFailures.load();
}
// The arguments are the target read lengths in ms; each gets one 20 s iteration.
BENCHMARK(WalUnderOverlappingReads)->Arg(300)->Arg(1500)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Printed only when both the 1-writer and the 64-writer runs took place and the divisor is
    // positive.
    if (g_figures.count(1) && g_figures.count(64) && g_figures[1].p50 > 0)
        std::printf("p99(64 writers) / p50(1 writer) = %.1f ms / %.3f ms = %.0f\n", g_figures[64].p99, g_figures[1].p50,
                    g_figures[64].p99 / g_figures[1].p50);
    return 0;
}
