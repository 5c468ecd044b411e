/*
 * Picks the client's error text for a stopped request from its cause and whether a write was
 * rolled back.
 */
#include "server/stop.h"

#include "server/texts.h"

namespace qv::server {

std::string RequestStop::text(Cause cause, bool write) const {
    const auto kept = write ? texts::Kept::Undone : texts::Kept::NotRun;
    switch (cause) {
    // The seconds named are those given to the latest begin().
    case Cause::Timeout: return texts::timedOut(m_limitSeconds, kept);
    case Cause::Shutdown: return texts::shuttingDown(kept);
    case Cause::ClientGone: return texts::clientGone(kept);
    case Cause::None: break;
    }
    // Cause::None yields an empty text.
    return {};
}

} // namespace qv::server
