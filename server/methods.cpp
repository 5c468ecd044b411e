/*
 * Answers the client's remote method calls on one connection. dispatch finds the method in
 * MethodTable by the name after the class prefix, checks the count and JSON kinds of its
 * parameters, runs the member function, and holds the answer's memory against the connection's
 * budget. Queries prepare client SQL with the database guard on and step it straight into JSON
 * text; a statement that writes first takes the file's write turn and a WriteTransaction that
 * commits only after its answer is built. The batch, settings and file methods also build their ok
 * answer before making the change, and a failure becomes a refusal whose reason goes into the text
 * parameter. The RequestStop, the cached Database and the spare buffer persist between requests,
 * and dispatch's cleanup runs after each one.
 */
#include "server/methods.h"

#include "protocol/json.h"
#include "server/texts.h"

#include <array>
#include <cerrno>
#include <stdexcept>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <new>
#include <thread>

namespace qv::server {

using protocol::Array;
using protocol::ColumnType;
using protocol::JsonWriter;
using protocol::Value;

namespace {

// Every method name arrives with this prefix. MethodTable::find strips it, and logName adds it
// back.
constexpr std::string_view kPrefix = "TServerMethods1.";

// The JSON kind a parameter must have. dispatch checks every parameter with fits before a method
// runs, so the methods call asString, asInt and asArray on their params without checking.
enum class Kind { Text, Int32, Array };

struct ParamDef {
    const char *name;
    Kind kind;
};

// Gives the kind's text for mismatch messages; the empty fallback is reached only by a value
// outside the enum.
std::string_view kindText(Kind kind) {
    switch (kind) {
    case Kind::Text: return "文本";
    case Kind::Int32: return "32位整数";
    case Kind::Array: return "数组";
    }
    return "";
}

using texts::Kept;

// A request that this server does not know.
std::string mismatch(const std::string &reason) { return texts::refusal(reason, Kept::NotRun, texts::kUseMatchingClient); }

// A method name as it goes into a message: a long one is cut short.
std::string shortName(const std::string &method) { return protocol::quoted(method, 100); }

// The answer's own limits: the frame and the memory budget.
class AnswerRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A refused write is reported as Kept::Undone and any other refusal as Kept::NotRun. Every refusal
// text goes through this choice.
Kept keptOf(bool write) { return write ? Kept::Undone : Kept::NotRun; }

// Thrown out of a method; dispatch catches it, or refusal catches it and falls back to a plain
// failure.
[[noreturn]] void answerTooBig(bool write) { throw AnswerRefused(texts::answerTooBig(keptOf(write))); }

[[noreturn]] void noMemoryForAnswer(bool write) { throw AnswerRefused(texts::outOfMemory(keptOf(write))); }

// About the number of bytes of a value's JSON text.
std::size_t jsonSize(const Value &v) {
    // Escapes are not counted, so this is an estimate: a string counts its bytes plus two quotes,
    // an array counts two brackets plus one separator per element, and anything else counts 24.
    // Example: ["ab","c"] counts 2 + (4+1) + (3+1) = 11.
    if (v.isString()) return v.asString().size() + 2;
    if (v.isArray()) {
        std::size_t n = 2;
        for (const auto &e : v.asArray()) n += jsonSize(e) + 1;
        return n;
    }
    return 24;
}

bool fits(const Value &v, Kind kind) {
    switch (kind) {
    case Kind::Text: return v.isString();
    case Kind::Int32:
        // An integer outside the 32-bit range fails here, e.g. 2147483648, so methods may narrow
        // asInt to int32.
        return v.isInt() && v.asInt() >= std::numeric_limits<std::int32_t>::min() &&
               v.asInt() <= std::numeric_limits<std::int32_t>::max();
    case Kind::Array: return v.isArray();
    }
    return false;
}

// Writes the values comma-separated without brackets; the caller writes the brackets around them.
std::string encodeParams(const TServerMethods1::Params &params) {
    std::string out;
    JsonWriter w(out);
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (i) w.raw(',');
        w.value(params[i]);
    }
    return out;
}

void checkNoNul(const std::string &sql) {
    // SQLite reads SQL text only up to a NUL, so whatever followed one would be silently dropped;
    // such text is refused instead.
    if (sql.find('\0') != std::string::npos) throw ServerError("查询有误（SQL文本中含有NUL字符）");
}

// Prepares a query that must be exactly one statement.
Statement prepareQuery(Database &db, const std::string &sql) {
    checkNoNul(sql);
    sqlite3_stmt *raw = nullptr;
    const char *tail = nullptr;
    if (sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK)
        throw ServerError::fromSqlite(db.handle());
    Statement stmt(db, raw); // a read passes the database's WAL gate
    if (!stmt) throw ServerError("查询有误（查询为空）");
    const char *end = sql.data() + sql.size();
    if (tail && tail < end) {
        sqlite3_stmt *next = nullptr;
        if (sqlite3_prepare_v2(db.handle(), tail, static_cast<int>(end - tail), &next, nullptr) != SQLITE_OK)
            throw ServerError::fromSqlite(db.handle());
        // This second statement is only tested and then finalized when it goes out of scope.
        Statement second(db.handle(), next);
        if (second) throw ServerError("查询有误（一次只能有一条查询）");
    }
    return stmt;
}

// Runs every statement of one SQL text, discarding rows.
void runScript(Database &db, const std::string &sql) {
    // Prepares each statement in turn, runs it to its end and continues from its tail. Pieces that
    // are only whitespace or comments give no statement and are skipped. An error stops the script
    // with the earlier statements already run, so callers run it inside a WriteTransaction that
    // rolls them back.
    checkNoNul(sql);
    const char *p = sql.data();
    const char *end = p + sql.size();
    while (p < end) {
        sqlite3_stmt *raw = nullptr;
        const char *tail = nullptr;
        if (sqlite3_prepare_v2(db.handle(), p, static_cast<int>(end - p), &raw, &tail) != SQLITE_OK)
            throw ServerError::fromSqlite(db.handle());
        Statement stmt(db.handle(), raw);
        if (stmt) stmt.run();
        // If the tail does not advance, the loop stops rather than preparing the same text again.
        if (!tail || tail <= p) break;
        p = tail;
    }
}

// The column type that a declared type names, if it names one.
std::optional<ColumnType> declaredType(const char *decl) {
    if (!decl || !*decl) return std::nullopt;
    std::string t(decl);
    for (char &c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto has = [&](const char *s) { return t.find(s) != std::string::npos; };
    // SQLite's own affinity rules first, then date and time names.
    if (has("INT")) return ColumnType::Integer;
    if (has("CHAR") || has("CLOB") || has("TEXT")) return ColumnType::Text;
    if (has("BLOB")) return ColumnType::Blob;
    if (has("REAL") || has("FLOA") || has("DOUB")) return ColumnType::Float;
    if (has("DATE") || has("TIME")) return ColumnType::DateTime;
    return std::nullopt;
}

// SQLITE_TEXT and any other code give Text; no stored value alone makes a column DateTime.
ColumnType valueType(int sqliteType) {
    switch (sqliteType) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Text;
    }
}

// One result column while rows are written. Its type, once known, holds for every later row.
struct ColumnState {
    std::string name;
    ColumnType type = ColumnType::Text;
    bool known = false; // false until the declared type or the first non-NULL value fixes it
};

// A column type as a manager reads it.
std::string typeText(ColumnType type) {
    switch (type) {
    case ColumnType::Integer: return "整数";
    case ColumnType::Float: return "小数";
    case ColumnType::Text: return "文本";
    case ColumnType::DateTime: return "日期时间";
    case ColumnType::Blob: return "二进制数据";
    }
    return "";
}

// NULL cells are written as null and never fix a type. The first non-NULL value fixes an untyped
// column from its storage class, and every later value must fit that type. An Integer column also
// takes a REAL that is a whole number below 9.2e18 in size (3.0 gives 3; 3.5 fails). A Float
// column takes integers as doubles. Text, DateTime and Blob columns take any value through
// SQLite's conversion. Example: an Integer column meeting TEXT in its fifth row fails, naming the
// column and row 5.
void writeCell(JsonWriter &w, sqlite3_stmt *s, int i, ColumnState &col, std::size_t row) {
    const int t = sqlite3_column_type(s, i);
    if (t == SQLITE_NULL) {
        w.null();
        return;
    }
    if (!col.known) {
        col.type = valueType(t);
        col.known = true;
    }
    switch (col.type) {
    case ColumnType::Integer:
        if (t == SQLITE_INTEGER) {
            w.integer(sqlite3_column_int64(s, i));
            return;
        }
        if (t == SQLITE_FLOAT) {
            const double d = sqlite3_column_double(s, i);
            if (std::trunc(d) == d && std::fabs(d) < 9.2e18) {
                w.integer(static_cast<std::int64_t>(d));
                return;
            }
        }
        break;
    case ColumnType::Float:
        if (t == SQLITE_INTEGER || t == SQLITE_FLOAT) {
            w.number(sqlite3_column_double(s, i));
            return;
        }
        break;
    case ColumnType::Text:
    case ColumnType::DateTime: {
        // sqlite3_column_text is called before sqlite3_column_bytes so that the byte count is that
        // of the converted text.
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(s, i));
        w.string(std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(s, i))));
        return;
    }
    case ColumnType::Blob: {
        const auto *bytes = static_cast<const char *>(sqlite3_column_blob(s, i));
        w.base64(std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(s, i))));
        return;
    }
    }
    // row counts from 0, so the message gives row + 1.
    throw ServerError("查询有误（字段" + protocol::quoted(col.name) + "的类型为" + typeText(col.type) + "，但第" +
                      std::to_string(row + 1) + "行的值不是" + typeText(col.type) + "）",
                      "请在查询中把该字段转换为同一类型");
}

// A strict decimal integer: optional sign, digits, nothing else.
std::optional<std::int64_t> parseInteger(const std::string &text) {
    // from_chars takes no '+', so a single leading '+' is skipped first. Examples: "42" gives 42
    // and "+7" gives 7; "", " 7", "7a" and a value beyond int64 give nothing.
    std::int64_t v = 0;
    const char *b = text.data();
    const char *e = b + text.size();
    if (b != e && *b == '+') ++b;
    const auto r = std::from_chars(b, e, v);
    if (b == e || r.ec != std::errc() || r.ptr != e) return std::nullopt;
    return v;
}

// Compares byte by byte with ASCII case folding. RemGetValues uses it only after an exact match
// has failed.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Our own transaction around trusted code: BEGIN IMMEDIATE, then COMMIT, or
// ROLLBACK when the scope is left without commit(). From the start of the
// COMMIT nothing stops it, so that its outcome is the one answered; a stop
// that came before stops the commit from starting.
class WriteTransaction {
public:
    // Our own BEGIN runs with the guard off. m_open is set only once BEGIN has succeeded.
    WriteTransaction(Database &db, RequestStop &stop) : m_db(db), m_stop(stop) {
        m_db.guard(false);
        m_db.exec("BEGIN IMMEDIATE");
        m_open = true;
    }
    ~WriteTransaction() {
        m_db.guard(false);
        // Rolls back only when SQLite is still inside a transaction, since SQLite may already have
        // ended it after an error. The shield keeps a stop from interrupting the ROLLBACK, and its
        // result is ignored because a destructor must not throw.
        if (m_open && !sqlite3_get_autocommit(m_db.handle())) {
            m_stop.shield(true);
            sqlite3_exec(m_db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
            m_stop.shield(false);
        }
    }
    // Throws ServerError when the transaction did not commit.
    void commit() {
        // The shield is raised before the cause is read, so a stop that arrives after the check
        // cannot interrupt the COMMIT; Unshield lowers it on every exit, including a throw. If a
        // stop came earlier, the throw leaves m_open set and the destructor rolls back. A failing
        // COMMIT also leaves m_open set.
        m_db.guard(false);
        m_stop.shield(true);
        struct Unshield {
            RequestStop &stop;
            ~Unshield() { stop.shield(false); }
        } unshield{m_stop};
        if (m_stop.cause() != RequestStop::Cause::None) throw ServerError(m_stop.text(m_stop.cause(), true));
        m_db.exec("COMMIT");
        m_open = false;
    }

private:
    Database &m_db;
    RequestStop &m_stop;
    bool m_open = false;
};

// Client SQL runs with the authorizer's guard on; our own SQL with it off.
class Guarded {
public:
    // Scoped around the preparation and the stepping of client SQL. Our own statements in between
    // run unguarded.
    explicit Guarded(Database &db) : m_db(db) { m_db.guard(true); }
    ~Guarded() { m_db.guard(false); }

private:
    Database &m_db;
};

} // namespace

void setUpSqlite(const Config &config) {
    constexpr std::int64_t kMiB = 1024 * 1024;
    // SQLite's heap limit is the memory budget, but at least 256 MiB, and 1024 MiB without a
    // budget. Example: --max-memory 100 gives 256 MiB; 2048 gives 2048 MiB.
    const std::int64_t budget = config.budget ? static_cast<std::int64_t>(config.budget->limit()) : 1024 * kMiB;
    limitSqliteHeap(std::max<std::int64_t>(budget, 256 * kMiB));
}

Reply Reply::failure(const std::string &text) {
    Reply r;
    // The text is mended to valid UTF-8 because the JSON writer refuses invalid text. The reply
    // has no reservation yet; held adds one.
    r.parts.push_back(protocol::encodeResponse(protocol::Response::failure(protocol::toValidUtf8(text))));
    r.outcome = "error";
    return r;
}

// Each entry gives a method's name, its parameters' names and kinds in order, and the member that
// runs it.
struct MethodTable {
    struct Def {
        std::string_view name; // without the class prefix
        std::vector<ParamDef> params;
        Reply (TServerMethods1::*run)(TServerMethods1::Params &);
    };

    static const std::vector<Def> &all() {
        using S = TServerMethods1;
        // Built once on the first call; a function-local static is initialized thread-safely.
        static const std::vector<Def> defs = {
            {"RemGetValues", {{"DataBase", Kind::Text}, {"strSql", Kind::Text}, {"strFiled", Kind::Text}},
             &S::RemGetValues},
            {"RemGetDataSet", {{"DataBase", Kind::Text}, {"strSql", Kind::Text}}, &S::RemGetDataSet},
            {"RemGetData", {{"DataBase", Kind::Text}, {"strSql", Kind::Text}}, &S::RemGetData},
            {"RemExeSqlCmd",
             {{"DataBase", Kind::Text},
              {"strCmdType", Kind::Text},
              {"sqlLists", Kind::Array},
              {"sqlCount", Kind::Int32},
              {"strRetCode", Kind::Text}},
             &S::RemExeSqlCmd},
            {"RemEditSystemSet",
             {{"DataBase", Kind::Text},
              {"UserID", Kind::Text},
              {"sqlLists", Kind::Array},
              {"sqlCount", Kind::Int32},
              {"strRetCode", Kind::Text}},
             &S::RemEditSystemSet},
            {"RemLoginCheck", {{"strRetCode", Kind::Text}}, &S::RemLoginCheck},
            {"RemCreateAccDB", {{"DataBase", Kind::Text}, {"strDBName", Kind::Text}, {"strRetCode", Kind::Text}},
             &S::RemCreateAccDB},
            {"RemDeleteAccDB", {{"DataBase", Kind::Text}, {"strDBName", Kind::Text}, {"strRetCode", Kind::Text}},
             &S::RemDeleteAccDB},
            {"RemBackupAccDB",
             {{"DataBase", Kind::Text},
              {"strSourDBName", Kind::Text},
              {"strDestDBName", Kind::Text},
              {"strRetCode", Kind::Text}},
             &S::RemBackupAccDB},
            {"RemCompacAccDB", {{"DataBase", Kind::Text}, {"strDBName", Kind::Text}, {"strRetCode", Kind::Text}},
             &S::RemCompacAccDB},
        };
        return defs;
    }

    static const Def *find(const std::string &method) {
        // A name must carry the prefix and at least one character after it. The table is searched
        // in order, and the first equal name wins.
        if (method.size() <= kPrefix.size() || method.compare(0, kPrefix.size(), kPrefix) != 0) return nullptr;
        const std::string_view name = std::string_view(method).substr(kPrefix.size());
        for (const Def &d : all())
            if (d.name == name) return &d;
        return nullptr;
    }
};

const char *TServerMethods1::logName(const std::string &method) {
    // Returns a pointer into a static vector that lives until exit, or a fixed text for an unknown
    // method, so the result never points at text the client sent.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (const auto &d : MethodTable::all()) n.push_back(std::string(kPrefix) + std::string(d.name));
        return n;
    }();
    for (const auto &n : names)
        if (n == method) return n.c_str();
    return "(unknown method)";
}

// Answers in this order: an unknown method, a wrong parameter count, or a parameter of the wrong
// kind is answered before any database is touched; then an ending connection; then the method
// itself. AfterRequest runs on every return, thrown or not. It ends the stop's clock; it then
// closes a database opened on a full disk, or lets the open database forget its long error and
// release memory down to 256 KiB.
Reply TServerMethods1::dispatch(const std::string &method, Params params) {
    // The time limit runs from here; between requests nothing times out, and
    // the connection's SQLite memory is given back.
    m_stop.begin(m_config.statementTimeoutSeconds);
    struct AfterRequest {
        TServerMethods1 &self;
        ~AfterRequest() {
            self.m_stop.end();
            if (!self.m_db) return;
            // One opened on a full disk holds its file to itself.
            if (self.m_db->onFullDisk()) {
                self.closeDatabase();
                return;
            }
            self.m_db->forgetLongError();
            self.m_db->releaseMemory(256 * 1024);
        }
    } after{*this};
    try {
        const MethodTable::Def *def = MethodTable::find(method);
        if (!def) return failure(mismatch("服务器不认识这项请求（" + shortName(method) + "）"));
        if (params.size() != def->params.size())
            return failure(mismatch("这项请求（" + shortName(method) + "）需要" + std::to_string(def->params.size()) +
                                    "个参数，收到" + std::to_string(params.size()) + "个"));
        for (std::size_t i = 0; i < def->params.size(); ++i) {
            if (!fits(params[i], def->params[i].kind))
                return failure(mismatch("这项请求（" + shortName(method) + "）的第" + std::to_string(i + 1) + "个参数（" +
                                        def->params[i].name + "）应为" + std::string(kindText(def->params[i].kind))));
        }
        // A connection that is ending takes no new work.
        const auto cause = m_stop.cause();
        // Other stop causes are left for the method's own checks to meet.
        if (cause == RequestStop::Cause::ClientGone || cause == RequestStop::Cause::Shutdown)
            return failure(m_stop.text(cause, false));
        Reply reply = (this->*def->run)(params);
        std::size_t total = 0;
        for (const auto &part : reply.parts) total += part.size();
        // Adds up every part of the reply, since queryPacket builds its parts separately.
        if (total > protocol::kMaxFrame) answerTooBig(false);
        return held(std::move(reply));
    } catch (const AnswerRefused &e) {
        return failure(e.what());
    } catch (const std::bad_alloc &) {
        // What was begun has been rolled back on the way here.
        return failure(texts::outOfMemory(Kept::NotRun));
    } catch (const ServerError &e) {
        return failure(failureText(e, texts::kBadQuery, false));
    } catch (const std::exception &e) {
        return failure(failureText(ServerError(e.what()), texts::kDataError, false));
    }
}

Reply TServerMethods1::failure(const std::string &text) { return held(Reply::failure(text)); }

// Reserves the capacity of the parts, not their size, because the capacity is the memory actually
// held. If the budget refuses, the built reply is dropped and a short failure without a
// reservation replaces it.
Reply TServerMethods1::held(Reply reply) {
    // A success or refusal answer was held as it was built, before anything
    // was stored: it is never exchanged here.
    if (reply.reservation.bytes()) return reply;
    std::size_t bytes = 0;
    for (const auto &part : reply.parts) bytes += part.capacity();
    reply.reservation = Reservation(m_memory);
    if (reply.reservation.growTo(bytes)) return reply;
    // A fixed answer of a few dozen bytes, not worth refusing.
    return Reply::failure(texts::outOfMemory(Kept::NotRun));
}

// The reservation is released first. The largest part no bigger than 256 KiB that is larger than
// the current spare is kept as m_spare, and queryPacket reuses it for its rows. Example: parts of
// 300 KiB and 100 KiB with a 64 KiB spare leave the 100 KiB one as the spare.
void TServerMethods1::recycle(Reply &&reply) {
    reply.reservation.reset();
    // Larger buffers go back to the system: an idle connection keeps little.
    constexpr std::size_t kKeep = 256u * 1024u;
    for (auto &part : reply.parts)
        if (part.capacity() > m_spare.capacity() && part.capacity() <= kKeep) m_spare = std::move(part);
}

std::string TServerMethods1::failureText(const ServerError &e, std::string_view sqlLead, bool write) const {
    // A pending stop's own text replaces the error's text.
    const auto cause = m_stop.cause();
    if (cause != RequestStop::Cause::None) return m_stop.text(cause, write);
    return texts::refusal(e.reason(sqlLead), keptOf(write), e.advice());
}

WriteTurn TServerMethods1::writeTurn(const std::filesystem::path &file) {
    // A turn that WriteTurn::take does not give is reported with the text of the request's stop.
    WriteTurn turn = WriteTurn::take(file, m_stop);
    if (!turn) throw ServerError(m_stop.text(m_stop.cause(), true));
    return turn;
}

// A database opened on a full disk is refused with ENOSPC at once, without waiting for a turn. The
// path check comes after the turn is taken, because another connection may have deleted or
// replaced the file during the wait.
WriteTurn TServerMethods1::writeTurn(Database &db) {
    // Opened on a full disk, it cannot write.
    if (db.onFullDisk()) throw ServerError::fromErrno({}, ENOSPC);
    WriteTurn turn = writeTurn(db.file());
    // Deleting takes the turn too: once it is ours, the file stays.
    if (!db.isStillAtItsPath())
        throw ServerError("数据库" + db.file().stem().string() + "在等待写入时已被删除或替换", texts::kRetryLater);
    return turn;
}

// The estimate lets an answer be refused before it is built. The reservation is grown again to the
// real capacity afterwards, because escapes can make the text longer than the estimate. Example:
// two one-letter text params and the result true give 64 + 24 + 4 + 4 = 96.
Reply TServerMethods1::answer(const Params &p, const Value &result, bool refused, bool write) {
    std::size_t estimate = 64 + jsonSize(result);
    for (const auto &v : p) estimate += jsonSize(v) + 1;
    if (estimate > protocol::kMaxFrame) answerTooBig(write);
    Reply reply;
    reply.reservation = Reservation(m_memory);
    if (!reply.reservation.growTo(estimate)) noMemoryForAnswer(write);
    std::string out;
    out.reserve(estimate);
    JsonWriter w(out);
    w.raw("{\"ok\":true,\"params\":[");
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (i) w.raw(',');
        w.value(p[i]);
    }
    w.raw("],\"result\":");
    w.value(result);
    w.raw('}');
    if (out.size() > protocol::kMaxFrame) answerTooBig(write);
    if (!reply.reservation.growTo(out.capacity())) noMemoryForAnswer(write);
    reply.parts.push_back(std::move(out));
    reply.outcome = refused ? "refused" : "ok";
    return reply;
}

// If even a false answer is too big or finds no memory, a failure without the params is sent
// instead.
Reply TServerMethods1::refusal(const Params &p, bool write) {
    try {
        return answer(p, Value(false), true, write);
    } catch (const AnswerRefused &e) {
        return Reply::failure(e.what());
    }
}

// A connection keeps one open database, chosen by name. It is reused while its file is still the
// one at its path; opening another name replaces it.
Database &TServerMethods1::database(const std::string &name) {
    if (m_db && m_dbName == name) {
        if (m_db->isStillAtItsPath()) return *m_db;
        closeDatabase(); // deleted or made anew by another connection: open what the name means now
    }
    const auto file = databaseFile(m_config.dataDir, name);
    m_db = Database::open(file, &m_stop);
    m_dbName = name;
    return *m_db;
}

void TServerMethods1::closeDatabase() {
    m_db.reset();
    m_dbName.clear();
}

// ---- queries ------------------------------------------------------------

Reply TServerMethods1::queryPacket(const Params &p) {
    // The guard covers only the preparation, so that writeTurn and BEGIN run unguarded before
    // stepping begins.
    Database &db = database(p[0].asString());
    Statement stmt;
    {
        Guarded guard(db);
        stmt = prepareQuery(db, p[1].asString());
    }
    sqlite3_stmt *s = stmt.get();

    // A statement that writes takes its turn and runs in a transaction of
    // ours, committed only once its answer stands.
    const bool write = !sqlite3_stmt_readonly(s);
    WriteTurn turn;
    std::optional<WriteTransaction> tx;
    if (write) {
        turn = writeTurn(db);
        tx.emplace(db, m_stop);
    }
    Guarded guard(db);

    // A declared type fixes a column's type before any row is read. Column names are mended to
    // valid UTF-8 for the JSON text.
    const int width = sqlite3_column_count(s);
    std::vector<ColumnState> columns(static_cast<std::size_t>(width));
    for (int i = 0; i < width; ++i) {
        const char *name = sqlite3_column_name(s, i);
        columns[i].name = protocol::toValidUtf8(name ? name : "");
        if (auto t = declaredType(sqlite3_column_decltype(s, i))) {
            columns[i].type = *t;
            columns[i].known = true;
        }
    }

    // Rows go straight from SQLite into JSON text; the column header is
    // written afterwards, once the first non-NULL values have typed the
    // columns that have no declared type. The budget holds what the
    // answer's buffers hold as they grow.
    Reply reply;
    reply.reservation = Reservation(m_memory);
    // The head is estimated before the rows are read so that an impossible answer is refused
    // early: 256 bytes plus each param's size plus each column name and 32.
    std::size_t headSize = 256;
    for (const auto &v : p) headSize += jsonSize(v) + 1;
    for (const auto &c : columns) headSize += c.name.size() + 32;
    if (headSize > protocol::kMaxFrame) answerTooBig(write);
    // Reuses the buffer that recycle kept from an earlier reply. It starts at 64 KiB at least.
    std::string rows = std::move(m_spare);
    rows.clear();
    rows.reserve(1u << 16);
    // The reservation covers the head estimate plus the rows buffer's capacity. It grows again
    // after each row, so growth by reallocation is counted; the frame check after every cell stops
    // one huge row early.
    if (!reply.reservation.growTo(headSize + rows.capacity())) noMemoryForAnswer(write);
    JsonWriter w(rows);
    std::size_t n = 0;
    while (stmt.step()) {
        if (n) w.raw(',');
        w.raw('[');
        for (int i = 0; i < width; ++i) {
            if (i) w.raw(',');
            writeCell(w, s, i, columns[i], n);
            if (rows.size() > protocol::kMaxFrame) answerTooBig(write);
        }
        w.raw(']');
        if (!reply.reservation.growTo(headSize + rows.capacity())) noMemoryForAnswer(write);
        ++n;
    }

    // Written after the rows, using the types the rows fixed; a column that got no type, from a
    // declaration or a value, is reported as Text.
    std::string head;
    head.reserve(headSize);
    JsonWriter h(head);
    h.raw("{\"ok\":true,\"params\":[");
    h.raw(encodeParams(p));
    h.raw("],\"result\":{\"columns\":[");
    for (int i = 0; i < width; ++i) {
        if (i) h.raw(',');
        h.column({columns[i].name, columns[i].known ? columns[i].type : ColumnType::Text});
    }
    h.raw("],\"rows\":[");
    // The 3 is the closing "]}}" part.
    if (head.size() + rows.size() + 3 > protocol::kMaxFrame) answerTooBig(write);
    if (!reply.reservation.growTo(head.capacity() + rows.capacity())) noMemoryForAnswer(write);
    reply.parts.push_back(std::move(head));
    reply.parts.push_back(std::move(rows));
    // Three parts keep the rows from being copied behind the head.
    reply.parts.emplace_back("]}}");
    // The statement is finalized before the commit so that none of ours is still active when
    // COMMIT runs.
    stmt = Statement();
    // The commit comes only after the whole answer stands. Any throw before it leaves tx to roll
    // the write back.
    if (tx) tx->commit();
    return reply;
}

Reply TServerMethods1::RemGetData(Params &p) { return queryPacket(p); }

Reply TServerMethods1::RemGetDataSet(Params &p) { return queryPacket(p); }

// Answers the named field of the first row as text; with no row or a NULL value, the answer is an
// empty string. It takes the same write path as queryPacket.
Reply TServerMethods1::RemGetValues(Params &p) {
    Database &db = database(p[0].asString());
    Statement stmt;
    {
        Guarded guard(db);
        stmt = prepareQuery(db, p[1].asString());
    }
    const bool write = !sqlite3_stmt_readonly(stmt.get());
    WriteTurn turn;
    std::optional<WriteTransaction> tx;
    if (write) {
        turn = writeTurn(db);
        tx.emplace(db, m_stop);
    }
    Guarded guard(db);
    const std::string &field = p[2].asString();
    sqlite3_stmt *s = stmt.get();
    const int width = sqlite3_column_count(s);
    int column = -1;
    // An exact match is searched for first, then a match that ignores ASCII case; the first column
    // that matches wins. Example: for field "name" with columns "Name" and "NAME", the second pass
    // picks "Name".
    for (int i = 0; i < width && column < 0; ++i)
        if (field == sqlite3_column_name(s, i)) column = i;
    for (int i = 0; i < width && column < 0; ++i)
        if (equalsIgnoringAsciiCase(field, sqlite3_column_name(s, i))) column = i;
    if (column < 0) throw ServerError("查询结果中没有字段" + protocol::quoted(field));
    std::string value;
    const bool row = stmt.step();
    if (row && sqlite3_column_type(s, column) != SQLITE_NULL) {
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(s, column));
        value.assign(text, static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
    }
    if (write && row) stmt.run(); // a writing statement runs to its end before it commits
    Reply reply = answer(p, Value(std::move(value)), false, write);
    stmt = Statement();
    if (tx) tx->commit();
    return reply;
}

// ---- writes -------------------------------------------------------------

Reply TServerMethods1::RemExeSqlCmd(Params &p) {
    // Everything the request itself can get wrong is checked before the database is opened. count
    // must lie between 0 and the list's size, and the first count entries must be text; entries
    // past count are ignored. Example: with 3 entries, count 5 is refused, while count 2 with a
    // number third is accepted.
    const std::string &type = p[1].asString();
    const Array &list = p[2].asArray();
    const std::int64_t count = p[3].asInt();
    // The reason goes into strRetCode, and the answer echoes every param with the result false.
    auto refuse = [&](const std::string &why) {
        p[4] = Value(type + "失败：" + why + "。");
        return refusal(p, true);
    };
    if (count < 0 || count > static_cast<std::int64_t>(list.size()))
        return refuse(mismatch("要执行的指令条数" + std::to_string(count) + "不在0到" + std::to_string(list.size()) +
                               "之间"));
    for (std::int64_t i = 0; i < count; ++i)
        if (!list[i].isString()) return refuse(mismatch("第" + std::to_string(i + 1) + "条指令不是文本"));

    Database &db = database(p[0].asString());
    // Tells failureText whether a write began, so the reason reports it as undone rather than not
    // run.
    bool begun = false;
    // Names the failing instruction in the reason. It is set back to 0 after the loop so that a
    // later failure is reported as a data error.
    std::int64_t running = 0; // the instruction under way, from 1
    try {
        const WriteTurn turn = writeTurn(db);
        WriteTransaction tx(db, m_stop);
        begun = true;
        // The difference of SQLite's running change totals counts the rows this batch changed.
        // Example: two UPDATEs touching 5 and 3 rows give 8.
        const auto before = sqlite3_total_changes64(db.handle());
        for (running = 1; running <= count; ++running) {
            // The guard is raised for each instruction and dropped between them.
            Guarded guard(db);
            runScript(db, list[running - 1].asString());
        }
        running = 0;
        const auto changed = sqlite3_total_changes64(db.handle()) - before;
        // The statements change rows of accounts, the lists show some of them.
        p[4] = Value(type + "成功，共更改了" + std::to_string(changed) + "个帐户的数据（名单中没有显示的帐户也计算在内）。");
        // Everything that can refuse the batch, its answer included, is
        // decided before it commits: it is answered ok exactly when it did.
        Reply reply = answer(p, Value(true), false, true);
        tx.commit();
        return reply;
    } catch (const ServerError &e) {
        return refuse(failureText(e, running ? texts::badStatement(running) : std::string(texts::kDataError), begun));
    }
}

Reply TServerMethods1::RemEditSystemSet(Params &p) {
    const Array &list = p[2].asArray();
    const std::int64_t count = p[3].asInt();
    auto refuse = [&](const std::string &why) {
        p[4] = Value("摇号设置保存失败：" + why + "。");
        return refusal(p, true);
    };
    // The account number comes as text and must be a strict integer. Exactly three values are
    // required, and the first three list entries must be text.
    const auto user = parseInteger(p[1].asString());
    if (!user) return refuse(mismatch("帐户编号不是整数"));
    if (count != 3 || list.size() < 3) return refuse(mismatch("应有3个设置值，收到" + std::to_string(count) + "个"));
    for (int i = 0; i < 3; ++i)
        if (!list[i].isString()) return refuse(mismatch("第" + std::to_string(i + 1) + "个设置值不是文本"));

    Database &db = database(p[0].asString());
    static constexpr std::array<const char *, 3> kNames = {"ShakNum", "ShakSpeed", "PrintTitle"};
    bool begun = false;
    try {
        const WriteTurn turn = writeTurn(db);
        WriteTransaction tx(db, m_stop);
        begun = true;
        Statement update =
            db.prepare("UPDATE SystemSet SET StartValue=?1 WHERE ManUserID=?2 AND SetName=?3");
        // The parameter numbers match the UPDATE's, so the same three bindings fill both
        // statements.
        Statement insert = db.prepare("INSERT INTO SystemSet(ManUserID, SetName, StartValue) VALUES(?2, ?3, ?1)");
        for (int i = 0; i < 3; ++i) {
            update.reset();
            update.bind(1, list[i].asString());
            update.bind(2, *user);
            update.bind(3, kNames[i]);
            update.run();
            // SQLite counts a matched row as changed even when its value is the same, so the
            // INSERT runs only when the user has no such setting yet.
            if (sqlite3_changes(db.handle()) == 0) {
                insert.reset();
                insert.bind(1, list[i].asString());
                insert.bind(2, *user);
                insert.bind(3, kNames[i]);
                insert.run();
            }
        }
        p[4] = Value("摇号设置保存成功！");
        Reply reply = answer(p, Value(true), false, true);
        // Both statements are finalized before the commit.
        update = Statement();
        insert = Statement();
        tx.commit();
        return reply;
    } catch (const ServerError &e) {
        return refuse(failureText(e, texts::kDataError, begun));
    }
}

Reply TServerMethods1::RemLoginCheck(Params &p) {
    // No database is touched. With a refusal text set, that text goes back in strRetCode with the
    // result false; otherwise strRetCode is cleared and the result is true.
    if (m_config.refuseSignIn) {
        p[0] = Value(*m_config.refuseSignIn);
        return answer(p, Value(false), true, false);
    }
    p[0] = Value(std::string());
    return answer(p, Value(true), false, false);
}

// ---- database files -----------------------------------------------------
// Each answer is built before the change is made, so that a change is
// answered ok exactly when it was made.

Reply TServerMethods1::RemCreateAccDB(Params &p) {
    const std::string &name = p[1].asString();
    try {
        const auto file = databaseFile(m_config.dataDir, name);
        p[2] = Value("数据库" + name + "创建成功。");
        // The ok answer is built before the file is made; if createFile throws, that answer is
        // dropped and a refusal is built instead.
        Reply reply = answer(p, Value(true), false, true);
        Database::createFile(file, &m_stop);
        return reply;
    } catch (const ServerError &e) {
        p[2] = Value("创建数据库失败：" + failureText(e, texts::kDataError, false) + "。");
        return refusal(p, true);
    }
}

Reply TServerMethods1::RemDeleteAccDB(Params &p) {
    const std::string &name = p[1].asString();
    try {
        const auto file = databaseFile(m_config.dataDir, name);
        std::error_code ec;
        // Existence is checked before the answer is built and again once the turn is ours, since
        // another connection may have deleted the file while this one waited. The connection's own
        // open handle is closed before the files are removed.
        if (!std::filesystem::is_regular_file(file, ec)) throw ServerError("数据库" + name + "不存在");
        p[2] = Value("数据库" + name + "已删除。");
        Reply reply = answer(p, Value(true), false, true);
        // A writer in the middle of a batch finishes it first.
        const WriteTurn turn = writeTurn(file);
        if (!std::filesystem::is_regular_file(file, ec)) throw ServerError("数据库" + name + "不存在");
        if (m_db && m_dbName == name) closeDatabase();
        removeDatabaseFiles(file);
        return reply;
    } catch (const ServerError &e) {
        p[2] = Value("删除数据库失败：" + failureText(e, texts::kDataError, false) + "。");
        return refusal(p, true);
    }
}

Reply TServerMethods1::RemBackupAccDB(Params &p) {
    const std::string &source = p[1].asString();
    const std::string &dest = p[2].asString();
    try {
        // The source is opened and the destination name is checked before the answer is built; the
        // copy runs only after that.
        Database from = Database::open(databaseFile(m_config.dataDir, source), &m_stop);
        const auto destFile = databaseFile(m_config.dataDir, dest);
        std::error_code ec;
        if (std::filesystem::exists(destFile, ec)) throw ServerError("数据库" + dest + "已存在", "请换一个名称");
        p[3] = Value("数据库" + source + "已备份为" + dest + "。");
        Reply reply = answer(p, Value(true), false, true);
        copyDatabase(from, destFile, &m_stop);
        return reply;
    } catch (const ServerError &e) {
        p[3] = Value("备份数据库失败：" + failureText(e, texts::kDataError, false) + "。");
        return refusal(p, true);
    }
}

Reply TServerMethods1::RemCompacAccDB(Params &p) {
    const std::string &name = p[1].asString();
    try {
        const auto file = databaseFile(m_config.dataDir, name);
        // Opened for maintenance and compacted under the write turn. A failure here is reported as
        // a write, as Kept::Undone, unlike the other file methods.
        Database db = Database::openForMaintenance(file, &m_stop);
        p[2] = Value("数据库" + name + "压缩完成。");
        Reply reply = answer(p, Value(true), false, true);
        // VACUUM rewrites the database in one transaction of the WAL: a
        // crash leaves it as it was or compacted, never in between.
        const WriteTurn turn = writeTurn(db);
        db.exec("VACUUM");
        return reply;
    } catch (const ServerError &e) {
        p[2] = Value("压缩数据库失败：" + failureText(e, texts::kDataError, true) + "。");
        return refusal(p, true);
    }
}

} // namespace qv::server
