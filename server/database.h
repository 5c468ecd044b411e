#pragma once
// The server's SQLite side: database names and files, connections set up the
// way the server runs them, and prepared statements.

#include "server/stop.h"
#include "server/texts.h"
#include "server/wal_gate.h"

#include <sqlite3.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace qv::server {

// A failure that becomes an error response or a refusal: what went wrong
// (what()) and what to do about it (advice()); the caller says what was
// kept (texts.h). Text that is not valid UTF-8 (SQLite quoting a client's
// bytes) is mended with U+FFFD, so that the message can always be sent, and
// a text of more than 280 characters is cut short in its middle.
class ServerError : public std::runtime_error {
public:
    explicit ServerError(std::string_view what, std::string_view advice = texts::kTellMaintainer);
    // A failure of SQLite: the usual ones (disk full, I/O error, damaged or
    // read-only file, no memory, busy) in plain words with SQLite's in
    // brackets; any other is the SQL's own fault and keeps SQLite's words
    // alone (sqlFault()), for the caller to lead. `sysErrno` tells a full
    // disk behind an I/O error.
    static ServerError fromSqlite(int code, std::string_view message, int sysErrno);
    // The last failure of a connection.
    static ServerError fromSqlite(sqlite3 *db);
    // A failed system call on a file: `what` names it, then the system's words.
    static ServerError fromErrno(std::string_view what, int err);

    const std::string &advice() const { return m_advice; }
    bool diskFull() const { return m_diskFull; }
    bool sqlFault() const { return m_sqlFault; }
    // what(), led by `lead` when it is SQLite's words alone.
    std::string reason(std::string_view lead) const;

private:
    std::string m_advice;
    bool m_diskFull = false;
    bool m_sqlFault = false;
};

// [A-Za-z0-9_]{1,64}
bool isValidDatabaseName(std::string_view name);
// DIR/NAME.db; throws ServerError for a name that is not valid.
std::filesystem::path databaseFile(const std::filesystem::path &dataDir, std::string_view name);

// A new, empty, uniquely named file in the directory of `target` where a
// database for `target` is built before it is put in place, with a lock file
// beside it (its name and "-lock") that the builder holds (flock) as long as
// this lives; the system drops it when the process dies. So cleaning tells
// what a crash left from what another process is still building. Their names
// start with a dot, which no database name can, and say what they are. The
// lock is not taken on the database itself: closing a descriptor of it would
// drop this process's SQLite locks on it. Destroying it removes what is left
// of the unfinished database (nothing once put in place), then the lock file.
class UnfinishedFile {
public:
    explicit UnfinishedFile(const std::filesystem::path &target);
    ~UnfinishedFile();
    UnfinishedFile(const UnfinishedFile &) = delete;
    UnfinishedFile &operator=(const UnfinishedFile &) = delete;

    const std::filesystem::path &path() const { return m_path; }

private:
    std::filesystem::path m_path;
    std::string m_lockPath;
    int m_lock = -1;
};
// Puts a whole database built in `unfinished` under the name `target`: syncs
// it, then links it there (refusing an existing target, ServerError "已存在")
// and syncs the directory. A crash leaves either no target or the whole file.
void putInPlace(const std::filesystem::path &unfinished, const std::filesystem::path &target);
// Removes what a crash left of unfinished databases in the data directory;
// run at start, before any connection is served. Logs each file removed, and
// each kept because another process (an init, another server's backup) is
// still building it.
void removeUnfinishedFiles(const std::filesystem::path &dataDir);
// The same for the database `target` only (init, which a server serving the
// same directory may run beside); one that another process is building is
// refused with ServerError ("正在由另一个进程建立").
void removeUnfinishedFiles(const std::filesystem::path &dataDir, const std::filesystem::path &target);

// Bounds SQLite's heap for the whole process; called once at start, before
// any connection is opened.
void limitSqliteHeap(std::int64_t bytes);

// Removes a database: the main file first (while it stands, its WAL still
// holds committed pages), then its -wal, -shm and -journal files. Throws
// ServerError naming the file that could not be removed.
void removeDatabaseFiles(const std::filesystem::path &file);

// The schema of a new database.
extern const char *const kSchemaSql;

// The server's local date and time as "yyyy-MM-dd hh:mm:ss" (what getdate() gives).
std::string localDateTime();

class Statement;
class Database;

// Copies the database of `from` (with SQLite's online backup, from one
// snapshot while others go on writing) to the new file `target`: built under
// an unfinished name, put in place whole. Stops when `stop` says so. Its read
// passes the WAL gate of `from`.
void copyDatabase(Database &from, const std::filesystem::path &target, const RequestStop *stop);

// One SQLite connection, closed on destruction. Every connection is in WAL
// mode (asserted at each open) with synchronous FULL (a commit is on disk
// before it is answered) and has SQLITE_DBCONFIG_DEFENSIVE on,
// TRUSTED_SCHEMA off, extension loading and the FTS3 tokenizer switch off
// and the function getdate(). Given a RequestStop, a running statement ends
// (SQLITE_INTERRUPT, its transaction rolled back) once the stop says so, and
// waiting for a lock gives up then too, else after 5 s.
// Those that may run client SQL also have no ATTACH (limit 0 and an
// authorizer that refuses ATTACH and DETACH, which leaves VACUUM and VACUUM
// INTO no way to attach their target), the sqlite3_limits of what the
// system's SQL needs with room to spare and SQLITE_LIMIT_LENGTH at the frame
// limit (a longer value could never be sent). While guard(true) is in force,
// the authorizer also refuses what client SQL must not do: transaction
// control (a batch is one transaction of the server's) and every pragma but
// those that read the schema or check integrity (see database.cpp); the
// functions fts3_tokenizer (it hands out and takes code addresses) and
// load_extension are refused always.
class Database {
public:
    // Opens an existing database file; throws ServerError when there is none.
    // Its commits keep the WAL bounded under a steady load and while reads
    // overlap (see committed() in database.cpp and wal_gate.h). On a full
    // disk, where SQLite cannot open it as usual, it opens it for reading
    // only, locked to this connection (onFullDisk()).
    static Database open(const std::filesystem::path &file, const RequestStop *stop = nullptr);
    // The same for the server's own maintenance (VACUUM attaches a temporary
    // database internally): no ATTACH restrictions; never give it client SQL.
    // Its commits keep the WAL bounded the same way.
    static Database openForMaintenance(const std::filesystem::path &file, const RequestStop *stop = nullptr);
    // Creates a new file (refusing an existing one) holding the schema, in
    // WAL mode, and whatever `fill` writes into it: it is built under an
    // unfinished name and put in place whole, so that a failure or a kill
    // leaves nothing under the name `file`.
    static void createFile(const std::filesystem::path &file, const RequestStop *stop = nullptr,
                           const std::function<void(Database &)> &fill = {});

    Database(Database &&) noexcept = default;
    Database &operator=(Database &&) noexcept = default;
    ~Database() = default;

    sqlite3 *handle() const { return m_db.get(); }
    const std::filesystem::path &file() const { return m_file; }
    // False once the path names another file than the one opened, or none
    // (the database was deleted or made anew by another connection).
    bool isStillAtItsPath() const;
    // Opened on a full disk: it only reads, and holds the file to itself
    // until it is closed, so it is closed after each request.
    bool onFullDisk() const { return m_fullDisk; }

    // Runs trusted SQL of the server's own (one or more statements).
    void exec(const char *sql);
    Statement prepare(std::string_view sql);

    void guard(bool on) { m_hooks->guard = on; }
    // Lets a read transaction of this connection through the WAL gate of
    // its file (Statement does so for the reads it starts).
    WalGate::Pass admitRead() { return m_hooks->gate->admit(m_hooks->stop); }
    // Gives back the page cache the connection does not use once it holds
    // more than `keep` bytes (after each request, so that an idle connection
    // holds little while the pages of small requests stay warm).
    void releaseMemory(int keep) {
        int used = 0;
        int highest = 0;
        sqlite3_db_status(m_db.get(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
        if (used > keep) sqlite3_db_release_memory(m_db.get());
    }

    // The message of the connection's last failure.
    std::string_view lastError() const { return sqlite3_errmsg(m_db.get()); }
    // SQLite keeps the message of the last failure, which may quote a whole
    // client text, until another failure replaces it: a long one is
    // replaced by a short one (a statement that cannot parse).
    void forgetLongError() {
        if (lastError().size() > 1024) sqlite3_exec(m_db.get(), "-", nullptr, nullptr, nullptr);
    }

private:
    static constexpr std::chrono::steady_clock::duration kBusyLimit = std::chrono::seconds(5);
    struct Closer {
        void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
    };
    // What SQLite's callbacks read; kept apart so that it stays put when the
    // Database moves.
    struct Hooks {
        std::atomic<bool> guard{false};
        const RequestStop *stop = nullptr;
        std::shared_ptr<WalGate> gate;
        std::chrono::steady_clock::time_point busySince;
        std::chrono::steady_clock::time_point busyUntil = std::chrono::steady_clock::time_point::max();
    };
    Database(sqlite3 *db, std::filesystem::path file, const RequestStop *stop);
    static int busy(void *hooks, int count);
    static int committed(void *hooks, sqlite3 *db, const char *schema, int frames);
    static Database openFile(const std::filesystem::path &file, bool maintenance, const RequestStop *stop,
                             bool fullDisk = false);
    void configure(bool maintenance);

    std::unique_ptr<sqlite3, Closer> m_db;
    std::unique_ptr<Hooks> m_hooks;
    std::filesystem::path m_file;
    dev_t m_device = 0; // identity of the opened file
    ino_t m_inode = 0;
    bool m_fullDisk = false;

    friend class Statement;
};

// A prepared statement, finalized on destruction. One made for a Database
// that reads outside a transaction starts its read transaction through the
// WAL gate of that database, at its first step; it holds its pass until the
// read ends (done, failed, reset or finalized).
class Statement {
public:
    Statement() = default;
    Statement(sqlite3 *db, sqlite3_stmt *stmt) : m_db(db), m_stmt(stmt) {}
    Statement(Database &db, sqlite3_stmt *stmt);
    Statement(Statement &&o) noexcept
        : m_db(o.m_db), m_stmt(std::exchange(o.m_stmt, nullptr)), m_gate(o.m_gate), m_stop(o.m_stop),
          m_pass(std::move(o.m_pass)) {}
    Statement &operator=(Statement &&o) noexcept {
        if (this != &o) {
            finalize();
            m_db = o.m_db;
            m_stmt = std::exchange(o.m_stmt, nullptr);
            m_gate = o.m_gate;
            m_stop = o.m_stop;
            m_pass = std::move(o.m_pass);
        }
        return *this;
    }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    ~Statement() { finalize(); }

    explicit operator bool() const { return m_stmt != nullptr; }
    sqlite3_stmt *get() const { return m_stmt; }

    void bind(int index, std::string_view text);
    void bind(int index, std::int64_t value);
    // Steps once: true for a row, false when done; throws ServerError on failure.
    bool step();
    // Steps to the end, discarding rows.
    void run() {
        while (step()) {
        }
    }
    void reset() {
        sqlite3_reset(m_stmt);
        m_pass.release();
    }

private:
    void finalize() noexcept {
        sqlite3_finalize(m_stmt);
        m_pass.release();
    }

    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_stmt = nullptr;
    WalGate *m_gate = nullptr; // the gate its reads pass, if any
    const RequestStop *m_stop = nullptr;
    WalGate::Pass m_pass; // held while its read transaction lasts
};

} // namespace qv::server
