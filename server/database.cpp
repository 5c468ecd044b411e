#include "server/database.h"

#include "protocol/json.h"
#include "protocol/message.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::server {
namespace {

int authorize(void *userData, int action, const char *arg1, const char *arg2, const char *, const char *) {
    switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
        return SQLITE_DENY;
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
        if (!arg1) return SQLITE_OK;
        if (sqlite3_stricmp(arg1, "temp_store_directory") == 0 || sqlite3_stricmp(arg1, "data_store_directory") == 0)
            return SQLITE_DENY;
        // Reading them is harmless; setting them is the server's alone.
        if (arg2 && (sqlite3_stricmp(arg1, "journal_mode") == 0 || sqlite3_stricmp(arg1, "locking_mode") == 0))
            return SQLITE_DENY;
        return SQLITE_OK;
    default:
        return SQLITE_OK;
    }
}

void getdate(sqlite3_context *context, int, sqlite3_value **) {
    const std::string now = localDateTime();
    sqlite3_result_text(context, now.data(), static_cast<int>(now.size()), SQLITE_TRANSIENT);
}

[[noreturn]] void fail(sqlite3 *db, const std::string &what) {
    throw ServerError(what + "：" + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// Device and inode of a regular file, or false when the path names none.
bool fileIdentity(const std::filesystem::path &file, dev_t &device, ino_t &inode) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    device = st.st_dev;
    inode = st.st_ino;
    return true;
}

} // namespace

ServerError::ServerError(std::string_view what) : std::runtime_error(protocol::toValidUtf8(what)) {}

void removeDatabaseFiles(const std::filesystem::path &file) {
    const std::string name = file.filename().string();
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (ec) throw ServerError("无法删除 " + name + "：" + ec.message());
    std::string failed;
    for (const char *suffix : {"-wal", "-shm", "-journal"}) {
        std::filesystem::remove(file.string() + suffix, ec);
        if (ec && failed.empty()) failed = name + suffix + "：" + ec.message();
    }
    if (!failed.empty()) throw ServerError("无法删除 " + failed);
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
        throw ServerError("数据库名无效：只能由 1 到 64 个英文字母、数字或下划线组成");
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

Database::Database(sqlite3 *db, std::filesystem::path file)
    : m_db(db), m_guard(std::make_unique<Guard>()), m_file(std::move(file)) {}

void Database::configure(bool maintenance) {
    sqlite3 *db = m_db.get();
    sqlite3_extended_result_codes(db, 1);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_busy_timeout(db, 5000);
    if (!maintenance) {
        sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
        sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(protocol::kMaxFrame));
        if (sqlite3_set_authorizer(db, authorize, &m_guard->on) != SQLITE_OK) fail(db, "cannot set the authorizer");
    }
    if (sqlite3_create_function_v2(db, "getdate", 0, SQLITE_UTF8 | SQLITE_INNOCUOUS, nullptr, getdate, nullptr,
                                   nullptr, nullptr) != SQLITE_OK)
        fail(db, "cannot register getdate()");
}

Database Database::open(const std::filesystem::path &file) { return openFile(file, false); }

Database Database::openForMaintenance(const std::filesystem::path &file) { return openFile(file, true); }

Database Database::openFile(const std::filesystem::path &file, bool maintenance) {
    const std::string name = file.stem().string();
    dev_t device = 0;
    ino_t inode = 0;
    if (!fileIdentity(file, device, inode)) throw ServerError("数据库 " + name + " 不存在");
    sqlite3 *raw = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    Database db(raw, file);
    if (rc != SQLITE_OK) fail(raw, "无法打开数据库 " + name);
    // SQLite opens the file at once: when the path names the same file
    // before and after, that is the file it opened.
    db.m_device = device;
    db.m_inode = inode;
    if (!db.isStillAtItsPath()) throw ServerError("数据库 " + name + " 在打开时被删除或替换");
    db.configure(maintenance);
    // A database is always in WAL mode, whatever an earlier program left.
    {
        Statement mode = db.prepare("PRAGMA journal_mode=WAL");
        const bool wal =
            mode.step() && sqlite3_stricmp(reinterpret_cast<const char *>(sqlite3_column_text(mode.get(), 0)), "wal") == 0;
        if (!wal) throw ServerError("数据库 " + name + " 无法使用 WAL 日志模式");
    }
    return db;
}

bool Database::isStillAtItsPath() const {
    dev_t device = 0;
    ino_t inode = 0;
    return fileIdentity(m_file, device, inode) && device == m_device && inode == m_inode;
}

Database Database::create(const std::filesystem::path &file) {
    // O_EXCL: two creators racing for one name cannot both succeed.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) throw ServerError("数据库 " + file.stem().string() + " 已存在");
        throw ServerError("无法创建数据库 " + file.stem().string() + "：" + std::strerror(errno));
    }
    ::close(fd);
    try {
        Database db = open(file);
        db.exec("BEGIN IMMEDIATE");
        db.exec(kSchemaSql);
        db.exec("COMMIT");
        return db;
    } catch (...) {
        try {
            removeDatabaseFiles(file);
        } catch (const ServerError &) {
            // the first failure is the one to report
        }
        throw;
    }
}

void Database::exec(const char *sql) {
    char *error = nullptr;
    if (sqlite3_exec(m_db.get(), sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::string text = error ? error : lastError();
        sqlite3_free(error);
        throw ServerError(text);
    }
}

Statement Database::prepare(std::string_view sql) {
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(m_db.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
        throw ServerError(lastError());
    return Statement(m_db.get(), stmt);
}

void Statement::bind(int index, std::string_view text) {
    if (sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        throw ServerError(sqlite3_errmsg(m_db));
}

void Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(m_stmt, index, value) != SQLITE_OK) throw ServerError(sqlite3_errmsg(m_db));
}

bool Statement::step() {
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw ServerError(sqlite3_errmsg(m_db));
}

} // namespace qv::server
