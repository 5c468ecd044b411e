#pragma once
// TServerMethods1: the ten remote methods, run for one client connection.

#include "protocol/message.h"
#include "server/budget.h"
#include "server/database.h"

#include <filesystem>
#include <mutex>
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
    MemoryBudget *budget = nullptr;          // request and answer bytes in flight (none: unbounded)
};

// The answer to one request: the response frame's payload in parts (a large
// data packet is sent without being copied into one string) and the outcome
// for the log line.
struct Reply {
    std::vector<std::string> parts;
    const char *outcome = "ok"; // "ok", "refused" or "error"

    static Reply failure(const std::string &text);
};

// Why a running request is stopped from outside.
enum class StopReason { ClientGone, Shutdown };

// One object per client connection; it holds that connection's SQLite
// connection, opened on the first call that names a database.
class TServerMethods1 {
public:
    explicit TServerMethods1(const Config &config) : m_config(config) {}

    using Params = std::vector<protocol::Value>;

    // Runs one request. Every failure becomes an error reply; only running
    // out of memory while building that reply can throw.
    Reply dispatch(const std::string &method, Params params);

    // The name of a known method as it goes into the log, else "(unknown method)".
    static const char *logName(const std::string &method);

    // Takes back the buffers of a sent reply, so that the next large answer
    // reuses their memory instead of faulting in fresh pages.
    void recycle(Reply &&reply);

    // Makes the running request of this connection stop: its client hung up,
    // or the server is shutting down. Safe to call from another thread.
    void interrupt(StopReason reason);

private:
    struct Outcome {
        protocol::Value result;
        bool refused = false;
    };

    Database &database(const std::string &name);
    void closeDatabase();

    Reply RemGetDataSet(Params &p);
    Reply RemGetData(Params &p);
    Outcome RemGetValues(Params &p);
    Outcome RemExeSqlCmd(Params &p);
    Outcome RemEditSystemSet(Params &p);
    Outcome RemLoginCheck(Params &p);
    Outcome RemCreateAccDB(Params &p);
    Outcome RemDeleteAccDB(Params &p);
    Outcome RemBackupAccDB(Params &p);
    Outcome RemCompacAccDB(Params &p);

    Reply queryPacket(const Params &p);

    const Config &m_config;
    std::mutex m_mutex; // guards the replacement of m_db against interrupt()
    std::optional<Database> m_db;
    std::string m_dbName;
    std::string m_spare; // a buffer kept for the rows of the next data packet (up to a limit)

    friend struct MethodTable;
};

} // namespace qv::server
