#pragma once
// Writers to one database take turns first come, first served inside the
// server, so that SQLite's busy handler never chooses among them and a
// writer never times out "database is locked" because of others' load.

#include "server/stop.h"

#include <filesystem>
#include <memory>

namespace qv::server {

class WriteQueue;

// The turn to write one database file, held from before BEGIN IMMEDIATE
// until after COMMIT or ROLLBACK, and passed on to the next writer in line
// when destroyed.
class WriteTurn {
public:
    // Waits in line for `file`. Gives up (returns an empty turn) when `stop`
    // says the request must end.
    static WriteTurn take(const std::filesystem::path &file, const RequestStop &stop);

    WriteTurn() = default;
    WriteTurn(WriteTurn &&o) noexcept;
    WriteTurn &operator=(WriteTurn &&o) noexcept;
    WriteTurn(const WriteTurn &) = delete;
    WriteTurn &operator=(const WriteTurn &) = delete;
    ~WriteTurn() { release(); }

    explicit operator bool() const { return m_queue != nullptr; }
    void release() noexcept;

private:
    explicit WriteTurn(std::shared_ptr<WriteQueue> queue) : m_queue(std::move(queue)) {}
    std::shared_ptr<WriteQueue> m_queue;
};

} // namespace qv::server
