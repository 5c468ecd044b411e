#include "server/database.h"

#include "protocol/json.h"
#include "protocol/message.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace qv::server {
namespace {

// Pragmas that client SQL may use. Each reads the schema or checks
// integrity; with `withArgument` its argument names a table or an index or
// bounds a check, otherwise only its reading form (no argument) is allowed.
// Everything else, including every pragma that sets state, is refused.
struct AllowedPragma {
    const char *name;
    bool withArgument;
};
constexpr AllowedPragma kAllowedPragmas[] = {
    {"table_info", true},       {"table_xinfo", true},      {"table_list", true},
    {"index_list", true},       {"index_info", true},       {"index_xinfo", true},
    {"foreign_key_list", true}, {"foreign_key_check", true}, {"integrity_check", true},
    {"quick_check", true},      {"user_version", false},    {"schema_version", false},
    {"application_id", false},  {"journal_mode", false},    {"page_size", false},
    {"page_count", false},      {"freelist_count", false},  {"encoding", false},
    {"foreign_keys", false},    {"data_version", false},
};

bool pragmaAllowed(const char *name, const char *argument) {
    if (!name) return false;
    for (const auto &p : kAllowedPragmas)
        if (sqlite3_stricmp(name, p.name) == 0) return p.withArgument || !argument;
    return false;
}

// Functions refused to all SQL: fts3_tokenizer hands out and takes code
// addresses; load_extension loads code.
bool functionRefused(const char *name) {
    return name && (sqlite3_stricmp(name, "fts3_tokenizer") == 0 || sqlite3_stricmp(name, "load_extension") == 0);
}

int authorize(void *userData, int action, const char *arg1, const char *arg2, const char *, const char *) {
    switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
        return SQLITE_DENY;
    case SQLITE_FUNCTION:
        return functionRefused(arg2) ? SQLITE_DENY : SQLITE_OK;
    default:
        break;
    }
    const auto *guard = static_cast<const std::atomic<bool> *>(userData);
    if (!guard->load(std::memory_order_relaxed)) return SQLITE_OK;
    switch (action) {
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
        return SQLITE_DENY;
    case SQLITE_PRAGMA:
        return pragmaAllowed(arg1, arg2) ? SQLITE_OK : SQLITE_DENY;
    default:
        return SQLITE_OK;
    }
}

// Called every kProgressOps virtual-machine steps: nonzero ends the
// statement with SQLITE_INTERRUPT.
constexpr int kProgressOps = 1000;
int progress(void *stop) { return static_cast<const RequestStop *>(stop)->shouldStop() ? 1 : 0; }

void getdate(sqlite3_context *context, int, sqlite3_value **) {
    const std::string now = localDateTime();
    sqlite3_result_text(context, now.data(), static_cast<int>(now.size()), SQLITE_TRANSIENT);
}

// A failure of SQLite while the server sets up a connection or a file:
// `what` leads SQLite's words unless the failure is one of the usual ones.
[[noreturn]] void fail(sqlite3 *db, const std::string &what) {
    if (!db) throw ServerError(texts::kOutOfMemory, texts::kRetryLater); // SQLite had no memory for the handle
    const ServerError e = ServerError::fromSqlite(db);
    if (!e.sqlFault()) throw e;
    throw ServerError(e.reason(what));
}

// Device and inode of a regular file, or false when the path names none.
bool fileIdentity(const std::filesystem::path &file, dev_t &device, ino_t &inode) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    device = st.st_dev;
    inode = st.st_ino;
    return true;
}

// Removes a database file and its companions, whatever is left of them.
void discardFiles(const std::filesystem::path &file) noexcept {
    std::error_code ec;
    for (const char *suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(file.string() + suffix, ec);
}

void syncPath(const std::filesystem::path &path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        throw ServerError::fromErrno("无法写入" + path.filename().string(), err);
    }
    ::close(fd);
}

constexpr std::string_view kUnfinishedMark = ".db.partial-";
// The lock file of an unfinished database is its name and this.
constexpr std::string_view kLockSuffix = "-lock";

bool isUnfinishedName(const std::string &name) {
    return name.size() > 1 && name[0] == '.' && name.find(kUnfinishedMark) != std::string::npos;
}

// The unfinished database that a file named so belongs to: its own name, or
// that of the database whose companion or lock file it is.
std::string unfinishedBase(const std::string &name) {
    for (const std::string_view suffix : {"-wal", "-shm", "-journal", "-lock"})
        if (name.ends_with(suffix)) return name.substr(0, name.size() - suffix.size());
    return name;
}

// Removes the unfinished databases in `dir` whose names start with
// `prefix`, with their companions and lock files, logging each file with
// `who` in front. One that another process is building (it holds the lock)
// is kept, and logged; or, given `building`, refused with that text.
void removeUnfinished(const std::filesystem::path &dir, const std::string &prefix, const char *who,
                      const std::string *building = nullptr) {
    std::set<std::string> bases;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (isUnfinishedName(name) && name.compare(0, prefix.size(), prefix) == 0) bases.insert(unfinishedBase(name));
    }
    for (const std::string &base : bases) {
        const std::string path = (dir / base).string();
        // Held while its files go, so that nobody takes it up meanwhile; no
        // lock file means nobody builds it.
        const int lock = ::open((path + std::string(kLockSuffix)).c_str(), O_RDWR | O_CLOEXEC);
        if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
            ::close(lock);
            if (building) throw ServerError(*building);
            std::fprintf(stderr, "%s kept unfinished file %s: another process is building it\n", who, base.c_str());
            continue;
        }
        for (const std::string_view suffix : {"", "-wal", "-shm", "-journal", "-lock"}) {
            const std::string file = path + std::string(suffix);
            std::error_code removed;
            if (!std::filesystem::remove(file, removed) && !removed) continue; // there was none
            std::fprintf(stderr, "%s %s unfinished file %s\n", who, removed ? "cannot remove" : "removed",
                         std::filesystem::path(file).filename().c_str());
        }
        if (lock >= 0) ::close(lock);
    }
}

// Serializes putting files in place, so that the companions of a database
// that is gone are never removed after another thread put a new one there.
std::mutex g_placeMutex;

// What the names of the unfinished files of `target` (NAME.db) begin with:
// ".NAME.db.partial-".
std::string unfinishedPrefix(const std::filesystem::path &target) {
    return "." + target.filename().string() + std::string(kUnfinishedMark.substr(std::string_view(".db").size()));
}

} // namespace

UnfinishedFile::UnfinishedFile(const std::filesystem::path &target) {
    const auto fail = [](int err) { throw ServerError::fromErrno("无法在数据目录中建立临时文件", err); };
    for (;;) {
        std::string lockPath =
            (target.parent_path() / unfinishedPrefix(target)).string() + "XXXXXX" + std::string(kLockSuffix);
        m_lock = ::mkostemps(lockPath.data(), static_cast<int>(kLockSuffix.size()), O_CLOEXEC);
        if (m_lock < 0) fail(errno);
        struct stat st {};
        if (::flock(m_lock, LOCK_EX) != 0 || ::fstat(m_lock, &st) != 0) {
            const int error = errno;
            ::unlink(lockPath.c_str());
            ::close(std::exchange(m_lock, -1));
            fail(error);
        }
        if (st.st_nlink == 0) { // a cleaning took it for a leftover before it was locked
            ::close(std::exchange(m_lock, -1));
            continue;
        }
        m_lockPath = lockPath;
        m_path = lockPath.substr(0, lockPath.size() - kLockSuffix.size());
        break;
    }
    const int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        ::unlink(m_lockPath.c_str());
        ::close(m_lock);
        fail(error);
    }
    ::fchmod(fd, 0644);
    ::close(fd);
}

UnfinishedFile::~UnfinishedFile() {
    discardFiles(m_path);
    ::unlink(m_lockPath.c_str());
    ::close(m_lock);
}

void putInPlace(const std::filesystem::path &unfinished, const std::filesystem::path &target) {
    syncPath(unfinished, O_RDONLY);
    const std::string name = target.stem().string();
    {
        std::lock_guard lock(g_placeMutex);
        std::error_code ec;
        if (!std::filesystem::exists(target, ec)) {
            // A crash while a database was deleted can leave its journal
            // files behind; the new database must not read them as its own.
            for (const char *suffix : {"-wal", "-shm", "-journal"})
                std::filesystem::remove(target.string() + suffix, ec);
        }
        if (::link(unfinished.c_str(), target.c_str()) != 0) {
            if (errno == EEXIST) throw ServerError("数据库" + name + "已存在", "请换一个名称");
            throw ServerError::fromErrno("无法建立数据库" + name, errno);
        }
    }
    ::unlink(unfinished.c_str());
    syncPath(target.parent_path().empty() ? "." : target.parent_path(), O_RDONLY | O_DIRECTORY);
}

void removeUnfinishedFiles(const std::filesystem::path &dataDir) { removeUnfinished(dataDir, ".", "(start)"); }

void removeUnfinishedFiles(const std::filesystem::path &dataDir, const std::filesystem::path &target) {
    const std::string building = "数据库" + target.stem().string() + "正在由另一个进程建立，请等它完成后再试";
    removeUnfinished(dataDir, unfinishedPrefix(target), "(init)", &building);
}

void limitSqliteHeap(std::int64_t bytes) {
    // The heap limit works on SQLite's memory statistics.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1);
    sqlite3_initialize();
    sqlite3_hard_heap_limit64(bytes);
}

// SQLite's messages quote the client's tokens and names whole: a long one is
// cut in the middle, keeping the start and the end of what SQLite says.
ServerError::ServerError(std::string_view what, std::string_view advice)
    : std::runtime_error(protocol::shortened(what, 240, 40)), m_advice(advice) {}

ServerError ServerError::fromSqlite(int code, std::string_view message, int sysErrno) {
    const int primary = code & 0xff;
    const bool noSpace = sysErrno == ENOSPC || sysErrno == EDQUOT;
    auto plain = [&](std::string_view what, std::string_view advice) {
        return ServerError(std::string(what) + "（" + std::string(message) + "）", advice);
    };
    ServerError e("");
    if (primary == SQLITE_FULL || ((primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) && noSpace)) {
        e = plain(texts::kDiskFull, texts::kDiskFullAdvice);
        e.m_diskFull = true;
    } else if (primary == SQLITE_IOERR) {
        e = plain(texts::kDiskError, texts::kDiskErrorAdvice);
    } else if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) {
        e = plain(texts::kDamaged, texts::kDamagedAdvice);
    } else if (primary == SQLITE_READONLY) {
        e = plain(texts::kReadOnly, texts::kReadOnlyAdvice);
    } else if (primary == SQLITE_NOMEM) {
        e = plain(texts::kOutOfMemory, texts::kRetryLater);
    } else if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
        e = plain(texts::kBusy, texts::kRetryLater);
    } else {
        e = ServerError(message);
        e.m_sqlFault = true;
    }
    return e;
}

ServerError ServerError::fromSqlite(sqlite3 *db) {
    return fromSqlite(sqlite3_extended_errcode(db), sqlite3_errmsg(db), sqlite3_system_errno(db));
}

ServerError ServerError::fromErrno(std::string_view what, int err) {
    if (err == ENOSPC || err == EDQUOT) {
        ServerError e(std::string(texts::kDiskFull) + "（" + std::strerror(err) + "）", texts::kDiskFullAdvice);
        e.m_diskFull = true;
        return e;
    }
    return ServerError(std::string(what) + "（" + std::strerror(err) + "）");
}

std::string ServerError::reason(std::string_view lead) const {
    if (!m_sqlFault) return what();
    return std::string(lead) + "（" + what() + "）";
}

void removeDatabaseFiles(const std::filesystem::path &file) {
    const std::string name = file.filename().string();
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (ec) throw ServerError::fromErrno("无法删除" + name, ec.value());
    std::optional<ServerError> failed;
    for (const char *suffix : {"-wal", "-shm", "-journal"}) {
        std::filesystem::remove(file.string() + suffix, ec);
        if (ec && !failed) failed = ServerError::fromErrno("无法删除" + name + suffix, ec.value());
    }
    if (failed) throw *failed;
}

const char *const kSchemaSql =
    "CREATE TABLE UserInfo(UserID INTEGER PRIMARY KEY, LoginID TEXT, UserName TEXT, UserPwd TEXT,"
    " UserType TEXT, CurState TEXT, RegSchoolID INTEGER, UpdateDate DATETIME);"
    "CREATE TABLE SchoolInfo(SchoolID INTEGER, SchoolName TEXT, ManUserID INTEGER);"
    "CREATE TABLE SystemSet(SysID INTEGER PRIMARY KEY AUTOINCREMENT, ManUserID INTEGER, SetName TEXT,"
    " StartValue TEXT);";

bool isValidDatabaseName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (const char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::filesystem::path databaseFile(const std::filesystem::path &dataDir, std::string_view name) {
    if (!isValidDatabaseName(name))
        throw ServerError("数据库名无效：只能由1到64个英文字母、数字或下划线组成", texts::kUseMatchingClient);
    return dataDir / (std::string(name) + ".db");
}

std::string localDateTime() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, n);
}

Database::Database(sqlite3 *db, std::filesystem::path file, const RequestStop *stop)
    : m_db(db), m_hooks(std::make_unique<Hooks>()), m_file(std::move(file)) {
    m_hooks->stop = stop;
}

// Waits for a lock held by another connection: gives up after its limit
// (5 s) or at busyUntil, or at once when the request must stop.
int Database::busy(void *data, int count) {
    auto *hooks = static_cast<Hooks *>(data);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) hooks->busySince = now;
    if (hooks->stop && hooks->stop->shouldStop()) return 0;
    if (now - hooks->busySince >= kBusyLimit || now >= hooks->busyUntil) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(count < 4 ? 1 << count : 10));
    return 1;
}

// After each commit, as SQLite's auto-checkpoint does, a WAL of 1,000 frames
// or more is checkpointed passively (never waiting for readers or writers).
// But while reads overlap, that never starts the WAL again from its
// beginning, and it would grow as long as the load lasts; so the database's
// read gate holds new reads back until the WAL can be restarted (see
// wal_gate.h). A WAL that the reset finds larger than writers are let make
// (a compact wrote the whole database into it, or a long read stretched it)
// is truncated as well, so that its file shrinks back within the bound.
int Database::committed(void *data, sqlite3 *db, const char *schema, int frames) {
    constexpr int kCheckpointFrames = 1000;
    constexpr std::uintmax_t kLargeWal = std::uintmax_t{WalGate::kPressFrames} * 4096; // pages of 4 KiB
    if (frames < kCheckpointFrames) return SQLITE_OK;
    auto *hooks = static_cast<Hooks *>(data);
    try { // nothing may escape into SQLite; without memory, only the passive checkpoint
        const bool reset = hooks->gate->afterCommit(frames, [&](std::chrono::steady_clock::time_point until) {
            struct stat wal {};
            const bool large = ::stat(sqlite3_filename_wal(sqlite3_db_filename(db, schema)), &wal) == 0 &&
                               static_cast<std::uintmax_t>(wal.st_size) > kLargeWal;
            const int mode = large ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_RESTART;
            hooks->busyUntil = until;
            const int rc = sqlite3_wal_checkpoint_v2(db, schema, mode, nullptr, nullptr);
            hooks->busyUntil = std::chrono::steady_clock::time_point::max();
            return rc == SQLITE_OK;
        });
        if (reset) return SQLITE_OK;
    } catch (...) {
    }
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
}

void Database::configure(bool maintenance) {
    sqlite3 *db = m_db.get();
    sqlite3_extended_result_codes(db, 1);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
    sqlite3_limit(db, SQLITE_LIMIT_WORKER_THREADS, 0);
    sqlite3_busy_handler(db, &Database::busy, m_hooks.get());
    if (m_hooks->stop) sqlite3_progress_handler(db, kProgressOps, progress, const_cast<RequestStop *>(m_hooks->stop));
    if (!maintenance) {
        // What the system's SQL needs, with room to spare.
        const int frame = static_cast<int>(protocol::kMaxFrame);
        sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
        sqlite3_limit(db, SQLITE_LIMIT_LENGTH, frame);
        sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, frame);
        sqlite3_limit(db, SQLITE_LIMIT_COLUMN, 500);
        sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, 200);
        sqlite3_limit(db, SQLITE_LIMIT_COMPOUND_SELECT, 50);
        sqlite3_limit(db, SQLITE_LIMIT_VDBE_OP, 100000);
        sqlite3_limit(db, SQLITE_LIMIT_FUNCTION_ARG, 32);
        sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 1000);
        sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, 99);
        sqlite3_limit(db, SQLITE_LIMIT_TRIGGER_DEPTH, 10);
        if (sqlite3_set_authorizer(db, authorize, &m_hooks->guard) != SQLITE_OK) fail(db, "无法设置授权检查");
    }
    if (sqlite3_create_function_v2(db, "getdate", 0, SQLITE_UTF8 | SQLITE_INNOCUOUS, nullptr, getdate, nullptr,
                                   nullptr, nullptr) != SQLITE_OK)
        fail(db, "无法注册函数getdate()");
}

Database Database::open(const std::filesystem::path &file, const RequestStop *stop) {
    std::optional<Database> db;
    try {
        db.emplace(openFile(file, false, stop));
    } catch (const ServerError &e) {
        if (!e.diskFull()) throw;
        db.emplace(openFile(file, false, stop, true));
    }
    sqlite3_wal_hook(db->handle(), &Database::committed, db->m_hooks.get());
    return std::move(*db);
}

Database Database::openForMaintenance(const std::filesystem::path &file, const RequestStop *stop) {
    Database db = openFile(file, true, stop);
    sqlite3_wal_hook(db.handle(), &Database::committed, db.m_hooks.get());
    return db;
}

Database Database::openFile(const std::filesystem::path &file, bool maintenance, const RequestStop *stop,
                            bool fullDisk) {
    const std::string name = file.stem().string();
    dev_t device = 0;
    ino_t inode = 0;
    if (!fileIdentity(file, device, inode)) throw ServerError("数据库" + name + "不存在");
    sqlite3 *raw = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    Database db(raw, file, stop);
    if (rc != SQLITE_OK) fail(raw, "无法打开数据库" + name);
    // SQLite opens the file at once: when the path names the same file
    // before and after, that is the file it opened.
    db.m_device = device;
    db.m_inode = inode;
    if (!db.isStillAtItsPath()) throw ServerError("数据库" + name + "在打开时被删除或替换", texts::kRetryLater);
    db.m_hooks->gate = WalGate::of(device, inode);
    db.configure(maintenance);
    if (fullDisk) {
        // SQLite cannot make the WAL's shared index (the -shm file) on a full
        // disk. In exclusive locking mode it keeps that index in the
        // connection's own memory, so it can still read; it then holds the
        // file to itself, so such a connection lasts one request. It writes
        // nothing, and sorts in memory rather than in temporary files.
        db.exec("PRAGMA locking_mode=EXCLUSIVE; PRAGMA query_only=1; PRAGMA temp_store=MEMORY");
        db.m_fullDisk = true;
    }
    // A database is always in WAL mode, whatever an earlier program left.
    {
        Statement mode = db.prepare("PRAGMA journal_mode=WAL");
        const bool wal =
            mode.step() && sqlite3_stricmp(reinterpret_cast<const char *>(sqlite3_column_text(mode.get(), 0)), "wal") == 0;
        if (!wal) throw ServerError("数据库" + name + "无法使用WAL日志模式");
    }
    db.exec("PRAGMA synchronous=FULL");
    return db;
}

bool Database::isStillAtItsPath() const {
    dev_t device = 0;
    ino_t inode = 0;
    return fileIdentity(m_file, device, inode) && device == m_device && inode == m_inode;
}

void Database::createFile(const std::filesystem::path &file, const RequestStop *stop,
                          const std::function<void(Database &)> &fill) {
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) throw ServerError("数据库" + file.stem().string() + "已存在", "请换一个名称");
    const UnfinishedFile unfinished(file);
    {
        Database db = openFile(unfinished.path(), false, stop);
        db.exec("BEGIN IMMEDIATE");
        db.exec(kSchemaSql);
        db.exec("COMMIT");
        if (fill) fill(db);
    } // closed: the last connection folds its WAL into the file
    putInPlace(unfinished.path(), file);
}

void copyDatabase(Database &from, const std::filesystem::path &target, const RequestStop *stop) {
    const UnfinishedFile unfinished(target);
    {
        sqlite3 *raw = nullptr;
        const int rc =
            sqlite3_open_v2(unfinished.path().c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        const std::unique_ptr<sqlite3, int (*)(sqlite3 *)> to(raw, sqlite3_close_v2);
        if (rc != SQLITE_OK) fail(raw, "无法建立备份文件");
        // A copy that fails is thrown away: it needs no journal, and
        // the whole file is synced before it is put in place.
        if (sqlite3_exec(raw, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr) !=
            SQLITE_OK)
            fail(raw, "无法建立备份文件");
        // One read transaction over the whole copy: one snapshot, taken
        // in steps that a stop can come between.
        const WalGate::Pass reading = from.admitRead();
        from.exec("BEGIN; SELECT count(*) FROM sqlite_schema");
        sqlite3_backup *backup = sqlite3_backup_init(raw, "main", from.handle(), "main");
        if (!backup) fail(raw, "无法开始备份");
        int step = SQLITE_OK;
        while (step == SQLITE_OK || step == SQLITE_BUSY || step == SQLITE_LOCKED) {
            if (stop && stop->shouldStop()) {
                step = SQLITE_INTERRUPT;
                break;
            }
            if (step != SQLITE_OK) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            step = sqlite3_backup_step(backup, 1024);
        }
        sqlite3_backup_finish(backup);
        sqlite3_exec(from.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        if (step != SQLITE_DONE) throw ServerError::fromSqlite(step, sqlite3_errstr(step), sqlite3_system_errno(raw));
    }
    putInPlace(unfinished.path(), target);
}

void Database::exec(const char *sql) {
    char *error = nullptr;
    if (sqlite3_exec(m_db.get(), sql, nullptr, nullptr, &error) != SQLITE_OK) {
        sqlite3_free(error);
        throw ServerError::fromSqlite(m_db.get());
    }
}

Statement Database::prepare(std::string_view sql) {
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(m_db.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
        throw ServerError::fromSqlite(m_db.get());
    return Statement(*this, stmt);
}

Statement::Statement(Database &db, sqlite3_stmt *stmt)
    : m_db(db.handle()), m_stmt(stmt), m_gate(db.m_hooks->gate.get()), m_stop(db.m_hooks->stop) {}

void Statement::bind(int index, std::string_view text) {
    if (sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        throw ServerError::fromSqlite(m_db);
}

void Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(m_stmt, index, value) != SQLITE_OK) throw ServerError::fromSqlite(m_db);
}

bool Statement::step() {
    // Outside a transaction, the first step of a read starts its read transaction.
    if (m_gate && !m_pass && !sqlite3_stmt_busy(m_stmt) && sqlite3_get_autocommit(m_db) &&
        sqlite3_stmt_readonly(m_stmt))
        m_pass = m_gate->admit(m_stop);
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    m_pass.release(); // the statement ended, and with it its read transaction
    if (rc == SQLITE_DONE) return false;
    throw ServerError::fromSqlite(m_db);
}

} // namespace qv::server
