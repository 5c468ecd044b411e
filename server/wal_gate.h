#pragma once
// The gate that the read transactions of one database file pass, so that
// its WAL can be started again from its beginning while reads overlap.
//
// SQLite starts the WAL again only once no reader holds a snapshot that
// reaches into it; while reads overlap, some reader always does. So a reset
// closes the gate: new read transactions wait (at most kHoldLimit) while
// those already running finish and the checkpoint restarts the WAL, then
// the gate opens. The writer that resets holds its write turn, so the other
// writers wait too.
//
// A reset that the reads kept from succeeding is tried again once the reads
// that were in its way have finished (a long read stretches the WAL for its
// own length only), or, when no read of this process was in its way,
// kRetryFrames frames later.

#include "server/stop.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

namespace qv::server {

class WalGate : public std::enable_shared_from_this<WalGate> {
public:
    static constexpr auto kHoldLimit = std::chrono::seconds(1);
    static constexpr int kRetryFrames = 1000;

    // The gate of the file with this identity, shared by its connections.
    static std::shared_ptr<WalGate> of(dev_t device, ino_t inode);

    // A read transaction let through; it leaves when destroyed.
    class Pass {
    public:
        Pass() = default;
        Pass(Pass &&o) noexcept : m_gate(std::move(o.m_gate)), m_ticket(o.m_ticket) {}
        Pass &operator=(Pass &&o) noexcept {
            if (this != &o) {
                release();
                m_gate = std::move(o.m_gate);
                m_ticket = o.m_ticket;
            }
            return *this;
        }
        Pass(const Pass &) = delete;
        Pass &operator=(const Pass &) = delete;
        ~Pass() { release(); }

        explicit operator bool() const { return m_gate != nullptr; }
        void release() noexcept;

    private:
        friend class WalGate;
        Pass(std::shared_ptr<WalGate> gate, std::uint64_t ticket) : m_gate(std::move(gate)), m_ticket(ticket) {}
        std::shared_ptr<WalGate> m_gate;
        std::uint64_t m_ticket = 0;
    };

    // Lets a read transaction through: at once while the gate is open, else
    // when it opens, after kHoldLimit, or when `stop` says so, whichever is
    // first. A read is held back, never refused.
    Pass admit(const RequestStop *stop);

    // Whether a reset of a WAL of `frames` frames may succeed now.
    bool resetDue(int frames);
    // Runs `restart` (true when the WAL was restarted; it must not throw)
    // with the gate closed.
    void reset(int frames, const std::function<bool()> &restart);

private:
    void leave(std::uint64_t ticket) noexcept;

    std::mutex m_mutex;
    std::condition_variable_any m_opened;
    bool m_closed = false;
    std::uint64_t m_nextTicket = 1;
    std::set<std::uint64_t> m_reading;  // tickets of the reads under way
    std::uint64_t m_blockedBelow = 0;   // the reads before this ticket were in the way of the last reset
    int m_failedFrames = 0;             // WAL frames when the last reset failed; 0 when it did not
};

} // namespace qv::server
