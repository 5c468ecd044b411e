#pragma once
// When a request must end early: its time limit has passed, its client has
// hung up, or the server is shutting down. The request's own thread reads it
// (SQLite's progress and busy handlers, the write queue); any thread may stop
// it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

namespace qv::server {

// Why another thread stops a connection's request.
enum class StopReason { ClientGone, Shutdown };

class RequestStop {
public:
    using Clock = std::chrono::steady_clock;
    enum class Cause { None, Timeout, ClientGone, Shutdown };

    // A request starts: it may run for `limitSeconds` from now.
    void begin(int limitSeconds) noexcept {
        m_limitSeconds = limitSeconds;
        m_deadline.store(Clock::now() + std::chrono::seconds(limitSeconds), std::memory_order_relaxed);
    }
    // Between requests nothing times out.
    void end() noexcept { m_deadline.store(Clock::time_point::max(), std::memory_order_relaxed); }

    // From any thread. A stop stays: the connection is ending. It wakes a
    // wait that was given token() at once.
    void stop(StopReason why) noexcept {
        int none = 0;
        m_stopped.compare_exchange_strong(none, why == StopReason::ClientGone ? 1 : 2, std::memory_order_relaxed);
        m_source.request_stop();
    }
    // Requested once another thread stopped the request (a timeout is a
    // deadline() instead).
    std::stop_token token() const noexcept { return m_source.get_token(); }

    // Once a COMMIT has started, nothing may stop it: the answer must say
    // what was stored.
    void shield(bool on) noexcept { m_shielded.store(on, std::memory_order_relaxed); }

    Cause cause() const noexcept {
        switch (m_stopped.load(std::memory_order_relaxed)) {
        case 1: return Cause::ClientGone;
        case 2: return Cause::Shutdown;
        default: break;
        }
        return Clock::now() >= m_deadline.load(std::memory_order_relaxed) ? Cause::Timeout : Cause::None;
    }
    bool shouldStop() const noexcept { return !m_shielded.load(std::memory_order_relaxed) && cause() != Cause::None; }
    Clock::time_point deadline() const noexcept { return m_deadline.load(std::memory_order_relaxed); }

    // What the client is told; `write`: a write was begun and rolled back.
    std::string text(Cause cause, bool write) const;

private:
    std::atomic<int> m_stopped{0}; // 0 none, 1 client gone, 2 shutdown
    std::stop_source m_source;
    std::atomic<bool> m_shielded{false};
    std::atomic<Clock::time_point> m_deadline{Clock::time_point::max()};
    int m_limitSeconds = 0;
};

} // namespace qv::server
