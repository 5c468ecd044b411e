#pragma once
// TServerMethods1: the ten remote methods, run for one client connection.

#include "protocol/message.h"
#include "server/budget.h"
#include "server/database.h"
#include "server/stop.h"
#include "server/write_queue.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::server {

struct Config {
    std::filesystem::path dataDir = "data";
    std::optional<std::string> refuseSignIn; // RemLoginCheck answers false with this text
    int statementTimeoutSeconds = 60;        // a request running longer is rolled back and refused
    int shutdownGraceSeconds = 30;           // in-flight requests may finish this long after a stop signal
    int maxConnections = 1000;               // connections served at once; the next gets an error frame
    int ioTimeoutSeconds = 60;               // a frame must arrive whole, an answer be taken, within this
    MemoryBudget *budget = nullptr;          // request and answer bytes in flight beyond each connection's allowance (none: unbounded)
};

// Bounds SQLite's heap (by the same figure as the bytes in flight, with a
// floor); called once at start, before any connection is opened.
void setUpSqlite(const Config &config);

// The answer to one request: the response frame's payload in parts (a large
// data packet is sent without being copied into one string), the outcome
// for the log line, and the bytes of the connection's memory that its parts
// hold (given back when the reply is destroyed, or earlier with
// reservation.reset() once it is sent).
struct Reply {
    std::vector<std::string> parts;
    const char *outcome = "ok"; // "ok", "refused" or "error"
    Reservation reservation;

    static Reply failure(const std::string &text);
};

// One object per client connection; it holds that connection's SQLite
// connection, opened on the first call that names a database.
class TServerMethods1 {
public:
    explicit TServerMethods1(const Config &config) : m_config(config), m_memory(config.budget) {}

    // What this connection holds of the memory budget: its requests, their
    // decoding and their answers.
    ConnectionMemory &memory() { return m_memory; }

    using Params = std::vector<protocol::Value>;

    // Runs one request. Every failure becomes an error reply; only running
    // out of memory while building that reply can throw. The reply holds its
    // bytes of the connection's memory, errors included.
    Reply dispatch(const std::string &method, Params params);
    // An error reply with `text`, held like every other; the short
    // out-of-memory answer when even that cannot be held.
    Reply failure(const std::string &text);

    // The name of a known method as it goes into the log, else "(unknown method)".
    static const char *logName(const std::string &method);

    // Takes back the buffers of a sent reply, so that the next large answer
    // reuses their memory instead of faulting in fresh pages.
    void recycle(Reply &&reply);

    // Makes this connection's running request stop, and every later one
    // refuse at once: a statement ends, a writer leaves the write queue, the
    // transaction rolls back and the answer says so. A COMMIT that has
    // started is not stopped (its answer says what was stored). Safe to
    // call from another thread at any time.
    void interrupt(StopReason why) { m_stop.stop(why); }

private:
    Database &database(const std::string &name);
    void closeDatabase();

    Reply RemGetDataSet(Params &p);
    Reply RemGetData(Params &p);
    Reply RemGetValues(Params &p);
    Reply RemExeSqlCmd(Params &p);
    Reply RemEditSystemSet(Params &p);
    Reply RemLoginCheck(Params &p);
    Reply RemCreateAccDB(Params &p);
    Reply RemDeleteAccDB(Params &p);
    Reply RemBackupAccDB(Params &p);
    Reply RemCompacAccDB(Params &p);

    Reply queryPacket(const Params &p);
    // The reply with its bytes held (see failure()).
    Reply held(Reply reply);
    // The success answer, built within the memory budget and the frame
    // limit; throws AnswerRefused when it cannot be.
    Reply answer(const Params &p, const protocol::Value &result, bool refused, bool write);
    // A write method's refusal answer; an error answer when even that
    // cannot be built.
    Reply refusal(const Params &p, bool write);
    // Why a failed request failed, what was kept (`write`: a write was
    // begun and rolled back) and what to do: the stop's text when it was
    // stopped, else the failure's, SQLite's own words led by `sqlLead`.
    std::string failureText(const ServerError &e, std::string_view sqlLead, bool write) const;
    // The turn to write the database of `db`; throws ServerError when the
    // request must stop before it comes, or when meanwhile the database was
    // deleted or made anew (what `db` would write is then in no database).
    WriteTurn writeTurn(Database &db);
    WriteTurn writeTurn(const std::filesystem::path &file);

    const Config &m_config;
    ConnectionMemory m_memory;
    RequestStop m_stop;
    std::optional<Database> m_db;
    std::string m_dbName;
    std::string m_spare; // a buffer kept for the rows of the next data packet (up to a limit)

    friend struct MethodTable;
};

} // namespace qv::server
