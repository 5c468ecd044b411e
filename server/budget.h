#pragma once
// The server-wide budget for request and answer bytes in flight. Every
// connection reserves what it is about to hold (a frame as it arrives, what
// decoding it takes, an answer from when it is built until it is sent) and
// gives it back when the bytes are gone; a reservation beyond the budget is
// refused, and the request is answered "服务器内存不足" instead of taking the
// process down.
//
// Each connection's first kAllowance bytes are always granted, outside the
// budget: a sign-in, the settings or a draw batch with its answer fits in
// them, so such requests are served whatever other connections hold. What a
// connection holds beyond its allowance comes from the shared budget, of
// which a connection holding more than kMedium bytes may take only three
// quarters: requests of moderate size go on being served while large frames
// or answers fill the rest. All connections together hold at most the
// budget plus their allowances (--max-connections × kAllowance).

#include <atomic>
#include <cstddef>
#include <utility>

namespace qv::server {

class MemoryBudget {
public:
    explicit MemoryBudget(std::size_t limitBytes) : m_limit(limitBytes), m_largeLimit(limitBytes - limitBytes / 4) {}
    MemoryBudget(const MemoryBudget &) = delete;
    MemoryBudget &operator=(const MemoryBudget &) = delete;

    // Takes `bytes` from the budget; false (and nothing taken) beyond it,
    // or beyond three quarters of it when `large`.
    bool tryReserve(std::size_t bytes, bool large) noexcept {
        const std::size_t limit = large ? m_largeLimit : m_limit;
        std::size_t used = m_used.load(std::memory_order_relaxed);
        do {
            if (bytes > limit || used > limit - bytes) return false;
        } while (!m_used.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
        return true;
    }
    void release(std::size_t bytes) noexcept { m_used.fetch_sub(bytes, std::memory_order_relaxed); }

    std::size_t limit() const noexcept { return m_limit; }
    std::size_t used() const noexcept { return m_used.load(std::memory_order_relaxed); }

private:
    const std::size_t m_limit;
    const std::size_t m_largeLimit;
    std::atomic<std::size_t> m_used{0};
};

// What one connection holds: its allowance first, then bytes of the shared
// budget. Used by the connection's own thread only.
class ConnectionMemory {
public:
    static constexpr std::size_t kAllowance = 32u * 1024u;
    static constexpr std::size_t kMedium = 256u * 1024u;

    explicit ConnectionMemory(MemoryBudget *budget) : m_budget(budget) {}
    ConnectionMemory(const ConnectionMemory &) = delete;
    ConnectionMemory &operator=(const ConnectionMemory &) = delete;

    // Holds `bytes` more; false (and nothing taken) when the budget cannot
    // give what goes beyond the allowance. Without a budget all is granted.
    bool take(std::size_t bytes) noexcept {
        const std::size_t fromBudget = beyondAllowance(m_held + bytes) - beyondAllowance(m_held);
        if (m_budget && fromBudget && !m_budget->tryReserve(fromBudget, m_held + bytes > kMedium)) return false;
        m_held += bytes;
        return true;
    }
    void give(std::size_t bytes) noexcept {
        const std::size_t toBudget = beyondAllowance(m_held) - beyondAllowance(m_held - bytes);
        if (m_budget && toBudget) m_budget->release(toBudget);
        m_held -= bytes;
    }
    std::size_t held() const noexcept { return m_held; }

private:
    static std::size_t beyondAllowance(std::size_t held) noexcept { return held > kAllowance ? held - kAllowance : 0; }

    MemoryBudget *m_budget;
    std::size_t m_held = 0;
};

// Bytes held by a connection, given back on destruction. growTo() takes
// more as a buffer grows; it is all or nothing.
class Reservation {
public:
    Reservation() = default;
    explicit Reservation(ConnectionMemory &memory) : m_memory(&memory) {}
    Reservation(Reservation &&o) noexcept
        : m_memory(std::exchange(o.m_memory, nullptr)), m_bytes(std::exchange(o.m_bytes, 0)) {}
    Reservation &operator=(Reservation &&o) noexcept {
        if (this != &o) {
            reset();
            m_memory = std::exchange(o.m_memory, nullptr);
            m_bytes = std::exchange(o.m_bytes, 0);
        }
        return *this;
    }
    ~Reservation() { reset(); }

    // Holds at least `total` bytes; false when they cannot be had.
    bool growTo(std::size_t total) noexcept {
        if (total <= m_bytes) return true;
        if (m_memory && !m_memory->take(total - m_bytes)) return false;
        m_bytes = total;
        return true;
    }
    // Holds exactly `total` bytes: fewer at once, more as growTo().
    bool resizeTo(std::size_t total) noexcept {
        if (total >= m_bytes) return growTo(total);
        if (m_memory) m_memory->give(m_bytes - total);
        m_bytes = total;
        return true;
    }
    void reset() noexcept {
        if (m_memory && m_bytes) m_memory->give(m_bytes);
        m_bytes = 0;
    }
    std::size_t bytes() const noexcept { return m_bytes; }

private:
    ConnectionMemory *m_memory = nullptr;
    std::size_t m_bytes = 0;
};

} // namespace qv::server
