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
        auto until = std::chrono::steady_clock::now() + kHoldLimit;
        const auto opened = [&] { return !m_closed; };
        if (stop) {
            until = std::min(until, stop->deadline());
            m_opened.wait_until(lock, stop->token(), until, opened);
        } else {
            m_opened.wait_until(lock, until, opened);
        }
    }
    const std::uint64_t ticket = m_nextTicket++;
    m_reading.insert(ticket);
    return Pass(shared_from_this(), ticket);
}

void WalGate::leave(std::uint64_t ticket) noexcept {
    std::lock_guard lock(m_mutex);
    m_reading.erase(ticket);
}

bool WalGate::resetDue(int frames) {
    std::lock_guard lock(m_mutex);
    if (m_closed) return false;
    if (m_failedFrames == 0 || frames < m_failedFrames) return true; // none failed, or the WAL was restarted since
    const bool inTheWay = !m_reading.empty() && *m_reading.begin() < m_blockedBelow;
    if (inTheWay) return false;
    return m_blockedBelow > 0 || frames >= m_failedFrames + kRetryFrames;
}

void WalGate::reset(int frames, const std::function<bool()> &restart) {
    std::uint64_t closedAt = 0;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        closedAt = m_nextTicket;
    }
    const bool restarted = restart();
    {
        std::lock_guard lock(m_mutex);
        m_closed = false;
        const bool oursInTheWay = !m_reading.empty() && *m_reading.begin() < closedAt;
        m_failedFrames = restarted ? 0 : frames;
        m_blockedBelow = !restarted && oursInTheWay ? closedAt : 0;
    }
    m_opened.notify_all();
}

} // namespace qv::server
