#include "server/write_queue.h"

#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <string>

namespace qv::server {

// One line of writers per database file; the front of the line holds the turn.
class WriteQueue {
public:
    struct Waiter {
        std::condition_variable wake;
    };
    std::mutex mutex;
    std::list<Waiter *> line;
};

namespace {

std::mutex g_queuesMutex;
std::map<std::string, std::weak_ptr<WriteQueue>> g_queues;

std::shared_ptr<WriteQueue> queueFor(const std::filesystem::path &file) {
    const std::string key = std::filesystem::absolute(file).lexically_normal().string();
    std::lock_guard lock(g_queuesMutex);
    auto &slot = g_queues[key];
    if (auto queue = slot.lock()) return queue;
    // Lines of databases that nobody writes any more are dropped here.
    for (auto it = g_queues.begin(); it != g_queues.end();)
        it = it->second.expired() && it->first != key ? g_queues.erase(it) : std::next(it);
    auto queue = std::make_shared<WriteQueue>();
    slot = queue;
    return queue;
}

} // namespace

WriteTurn WriteTurn::take(const std::filesystem::path &file, const RequestStop &stop) {
    std::shared_ptr<WriteQueue> queue = queueFor(file);
    WriteQueue::Waiter me;
    // Woken by the writer before it in line when it passes the turn on, by
    // a stop from another thread, or at the request's time limit. (The
    // callback takes the line's lock: it is made before the lock is taken
    // and ends after it is let go.)
    WriteQueue &q = *queue; // stays while `queue` or the turn made of it holds it
    const std::stop_token stopped = stop.token();
    const std::stop_callback wakeOnStop(stopped, [&q, &me] {
        std::lock_guard lock(q.mutex);
        me.wake.notify_one();
    });
    std::unique_lock lock(q.mutex);
    q.line.push_back(&me);
    const auto mine = std::prev(q.line.end());
    while (q.line.front() != &me) {
        if (stop.shouldStop() || stopped.stop_requested()) {
            q.line.erase(mine);
            return {};
        }
        me.wake.wait_until(lock, stop.deadline(),
                           [&] { return q.line.front() == &me || stopped.stop_requested(); });
    }
    return WriteTurn(std::move(queue));
}

WriteTurn::WriteTurn(WriteTurn &&o) noexcept : m_queue(std::move(o.m_queue)) {}

WriteTurn &WriteTurn::operator=(WriteTurn &&o) noexcept {
    if (this != &o) {
        release();
        m_queue = std::move(o.m_queue);
    }
    return *this;
}

void WriteTurn::release() noexcept {
    if (!m_queue) return;
    {
        std::lock_guard lock(m_queue->mutex);
        m_queue->line.pop_front();
        if (!m_queue->line.empty()) m_queue->line.front()->wake.notify_one();
    }
    m_queue.reset();
}

} // namespace qv::server
