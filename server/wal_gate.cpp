#include "server/wal_gate.h"

#include <algorithm>
#include <map>
#include <utility>

namespace qv::server {

std::shared_ptr<WalGate> WalGate::of(dev_t device, ino_t inode) {
    static std::mutex gatesMutex;
    static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<WalGate>> gates;
    const std::pair key{device, inode};
    std::lock_guard lock(gatesMutex);
    auto &slot = gates[key];
    if (auto gate = slot.lock()) return gate;
    // Gates of files that nobody has open any more are dropped here.
    for (auto it = gates.begin(); it != gates.end();)
        it = it->second.expired() && it->first != key ? gates.erase(it) : std::next(it);
    auto gate = std::make_shared<WalGate>();
    slot = gate;
    return gate;
}

void WalGate::Pass::release() noexcept {
    if (!m_gate) return;
    m_gate->leave(m_ticket);
    m_gate.reset();
}

WalGate::Pass WalGate::admit(const RequestStop *stop) {
    std::unique_lock lock(m_mutex);
    if (m_closed) {
        const std::uint64_t closure = m_closure;
        const auto opened = [&] { return !m_closed || m_closure != closure; };
        auto until = std::chrono::steady_clock::now() + kHoldLimit;
        if (stop) until = std::min(until, stop->deadline());
        const auto waitUntil = [&](std::chrono::steady_clock::time_point t, const auto &done) {
            return stop ? m_changed.wait_until(lock, stop->token(), t, done) : m_changed.wait_until(lock, t, done);
        };
        // Held while the reads under way finish; once they have, a commit
        // has a moment to reset. When none comes (the writes have paused),
        // the read goes on and the reset is left to a later commit.
        bool wasOpened = waitUntil(until, [&] { return opened() || m_reading.empty(); }) && opened();
        if (!wasOpened && m_reading.empty())
            wasOpened = waitUntil(std::min(until, std::chrono::steady_clock::now() + kDrainedGrace), opened);
        // The hold is over: reads under way outlasted it, and the reset
        // fails; or none were left, but no writer came to reset in time.
        const bool stopped = stop && (stop->shouldStop() || stop->token().stop_requested());
        if (!wasOpened && !stopped && !m_restarting) open(m_reading.empty() ? Outcome::Dropped : Outcome::Failed);
    }
    const std::uint64_t ticket = m_nextTicket++;
    m_reading.emplace(ticket, std::chrono::steady_clock::now());
    return Pass(shared_from_this(), ticket);
}

void WalGate::leave(std::uint64_t ticket) noexcept {
    std::lock_guard lock(m_mutex);
    m_reading.erase(ticket);
    if (m_closed && m_reading.empty()) m_changed.notify_all();
}

bool WalGate::longReadUnderWay(std::chrono::steady_clock::time_point now) const {
    return !m_reading.empty() && now >= m_reading.begin()->second + kHoldLimit;
}

bool WalGate::resetDue(int frames) const {
    if (frames < kResetFrames) return false;
    if (m_failedFrames == 0 || frames < m_failedFrames) return true; // none failed, or the WAL was restarted since
    const bool inTheWay = !m_reading.empty() && m_reading.begin()->first < m_blockedBelow;
    if (inTheWay) return false;
    return m_blockedBelow > 0 || frames >= m_failedFrames + kRetryFrames;
}

bool WalGate::afterCommit(int frames, const Restart &restart) {
    const auto now = std::chrono::steady_clock::now();
    const auto until = now + kWriterWait;
    std::unique_lock lock(m_mutex);
    m_frames = frames;
    const bool closing = !m_closed;
    if (closing) {
        if (!resetDue(frames)) return false;
        m_closed = true;
        ++m_closure;
        m_closedAt = m_nextTicket;
        m_closedSince = now;
    }
    if (!m_reading.empty()) {
        // Reads under way outlast any hold, or, as the gate closes, one has
        // already run that long: long reads, and holding reads for the
        // reset would be in vain.
        if (now >= m_closedSince + kHoldLimit || (closing && longReadUnderWay(now))) {
            open(Outcome::Failed);
            return false;
        }
        if (frames < kPressFrames) return false; // writers go on while the reads under way finish
        // The WAL nears its bound: this writer waits for them (and the
        // writers in line behind it with it). Should they outlast the wait,
        // the gate stays closed, and the next commit waits again, until
        // the gate has been closed for as long as a read may be held.
        const std::uint64_t closure = m_closure;
        const bool drained = m_changed.wait_until(lock, std::min(until, m_closedSince + kHoldLimit), [&] {
            return m_reading.empty() || !m_closed || m_closure != closure;
        });
        if (!drained || !m_closed || m_closure != closure) return false;
    }
    // No read of ours is under way: nothing of this process is in the way.
    m_restarting = true;
    lock.unlock();
    const bool restarted = restart(until);
    lock.lock();
    m_restarting = false;
    open(restarted ? Outcome::Restarted : Outcome::Failed);
    return true;
}

void WalGate::open(Outcome outcome) {
    const bool oursInTheWay = !m_reading.empty() && m_reading.begin()->first < m_closedAt;
    m_closed = false;
    switch (outcome) {
    case Outcome::Restarted:
        m_failedFrames = 0;
        m_blockedBelow = 0;
        break;
    case Outcome::Failed:
        m_failedFrames = std::max(m_frames, 1);
        m_blockedBelow = oursInTheWay ? m_closedAt : 0;
        break;
    case Outcome::Dropped: break;
    }
    m_changed.notify_all();
}

} // namespace qv::server
