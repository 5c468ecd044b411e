#pragma once
// The server-wide budget for request and answer bytes in flight. Every
// connection reserves what it is about to hold (a frame as it arrives, an
// answer as it is built) and gives it back when the bytes are gone; a
// reservation beyond the budget is refused, and the request is answered
// "服务器内存不足" instead of taking the process down.
//
// Small reservations (a frame, its decoding or an answer of up to kSmall
// bytes: sign-ins, settings, draw batches) may use the whole budget; larger
// ones only three quarters of it. So clients that hold large frames half-sent
// (or never take large answers) cannot keep the others from being served.

#include <atomic>
#include <cstddef>
#include <utility>

namespace qv::server {

class MemoryBudget {
public:
    static constexpr std::size_t kSmall = 256u * 1024u;

    explicit MemoryBudget(std::size_t limitBytes) : m_limit(limitBytes), m_largeLimit(limitBytes - limitBytes / 4) {}
    MemoryBudget(const MemoryBudget &) = delete;
    MemoryBudget &operator=(const MemoryBudget &) = delete;

    // Takes `bytes` from the budget; false (and nothing taken) beyond it, or
    // beyond the part for large reservations unless `small`.
    bool tryReserve(std::size_t bytes, bool small = false) noexcept {
        const std::size_t limit = small ? m_limit : m_largeLimit;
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

// Bytes held from a budget, given back on destruction. grow() takes more as
// a buffer grows; it is all or nothing.
class Reservation {
public:
    Reservation() = default;
    explicit Reservation(MemoryBudget *budget) : m_budget(budget) {}
    Reservation(Reservation &&o) noexcept
        : m_budget(std::exchange(o.m_budget, nullptr)), m_bytes(std::exchange(o.m_bytes, 0)) {}
    Reservation &operator=(Reservation &&o) noexcept {
        if (this != &o) {
            reset();
            m_budget = std::exchange(o.m_budget, nullptr);
            m_bytes = std::exchange(o.m_bytes, 0);
        }
        return *this;
    }
    ~Reservation() { reset(); }

    // Holds at least `total` bytes; false when the budget cannot give them.
    // Without a budget every request is granted.
    bool growTo(std::size_t total) noexcept {
        if (total <= m_bytes) return true;
        if (m_budget && !m_budget->tryReserve(total - m_bytes, total <= MemoryBudget::kSmall)) return false;
        m_bytes = total;
        return true;
    }
    void reset() noexcept {
        if (m_budget && m_bytes) m_budget->release(m_bytes);
        m_bytes = 0;
    }
    std::size_t bytes() const noexcept { return m_bytes; }

private:
    MemoryBudget *m_budget = nullptr;
    std::size_t m_bytes = 0;
};

} // namespace qv::server
