#pragma once
// The gate that the read transactions of one database file pass, so that
// its WAL can be started again from its beginning while reads overlap.
//
// SQLite starts the WAL again only once no reader holds a snapshot that
// reaches into it; while reads overlap, some reader always does. So once the
// WAL holds kResetFrames frames, a committing writer closes the gate: new
// read transactions wait (at most kHoldLimit) while those under way finish,
// and writers go on meanwhile. The first commit after the last of them has
// finished restarts the WAL (nothing is in its way then) and opens the gate;
// should none come within kDrainedGrace (the writes have paused), the held
// reads go on and a later commit closes the gate again.
// Should the WAL reach kPressFrames first, each committing writer, in its
// turn, waits for them (at most kWriterWait each), so that little more is
// written before the reset.
//
// A read that outlasts the hold (a long read) makes the reset fail (a held
// read's hold runs out, or a commit finds the gate closed that long): the gate
// opens, and the reset is tried again once the reads that were in its way
// have finished, so that a long read stretches the WAL for its own length
// only. Writers are not held back meanwhile. A commit that finds a read under
// way that has already run as long as the hold does not close the gate: no
// read is held for a reset that would fail. A reset kept from succeeding by
// no read of this process (another program's) is tried again kRetryFrames
// frames later.

#include "server/stop.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <map>

namespace qv::server {

class WalGate : public std::enable_shared_from_this<WalGate> {
public:
    static constexpr int kResetFrames = 4000;    // about 16 MiB of 4 KiB pages
    static constexpr int kPressFrames = 12000;   // about 48 MiB
    static constexpr int kRetryFrames = 1000;
    static constexpr auto kHoldLimit = std::chrono::seconds(2);
    static constexpr auto kWriterWait = std::chrono::seconds(1);
    // Once the reads in the way have finished, how long held reads wait for
    // a commit to reset before they go on without it.
    static constexpr auto kDrainedGrace = std::chrono::milliseconds(100);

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

    // After a commit that left `frames` frames in the WAL, by the writer
    // still in its turn: closes the gate, waits, or resets, as is due, in
    // kWriterWait at most. `restart` runs SQLite's RESTART checkpoint,
    // waiting for other programs' readers until the time it is given (true
    // when it succeeded; it must not throw). False when nothing was reset or
    // tried (the caller checkpoints passively).
    using Restart = std::function<bool(std::chrono::steady_clock::time_point until)>;
    bool afterCommit(int frames, const Restart &restart);

private:
    enum class Outcome { Restarted, Failed, Dropped };
    void leave(std::uint64_t ticket) noexcept;
    bool resetDue(int frames) const;
    // True when the oldest read under way has run as long as the hold.
    bool longReadUnderWay(std::chrono::steady_clock::time_point now) const;
    // Opens the gate (m_mutex held). After a failed reset it remembers
    // whether reads of ours were in its way; a dropped one (nothing was in
    // its way, but no writer came to do it) is due again at the next commit.
    void open(Outcome outcome);

    std::mutex m_mutex;
    std::condition_variable_any m_changed; // the gate opened, or the reads under way finished
    bool m_closed = false;
    bool m_restarting = false;
    std::uint64_t m_closure = 0;        // counts the closings
    std::uint64_t m_closedAt = 0;       // the first ticket after the last closing
    std::chrono::steady_clock::time_point m_closedSince;
    int m_frames = 0;                   // WAL frames at the last commit seen
    std::uint64_t m_nextTicket = 1;
    // Tickets of the reads under way (in the order they came through), and when each did.
    std::map<std::uint64_t, std::chrono::steady_clock::time_point> m_reading;
    std::uint64_t m_blockedBelow = 0;   // the reads before this ticket were in the way of the last reset
    int m_failedFrames = 0;             // WAL frames when the last reset failed; 0 when it did not
};

} // namespace qv::server
