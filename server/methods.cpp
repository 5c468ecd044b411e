#include "server/methods.h"

#include "protocol/json.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace qv::server {

using protocol::Array;
using protocol::ColumnType;
using protocol::JsonWriter;
using protocol::Value;

namespace {

constexpr std::string_view kPrefix = "TServerMethods1.";

enum class Kind { Text, Int32, Array };

struct ParamDef {
    const char *name;
    Kind kind;
};

std::string_view kindText(Kind kind) {
    switch (kind) {
    case Kind::Text: return "a text";
    case Kind::Int32: return "a 32-bit integer";
    case Kind::Array: return "an array";
    }
    return "";
}

bool fits(const Value &v, Kind kind) {
    switch (kind) {
    case Kind::Text: return v.isString();
    case Kind::Int32:
        return v.isInt() && v.asInt() >= std::numeric_limits<std::int32_t>::min() &&
               v.asInt() <= std::numeric_limits<std::int32_t>::max();
    case Kind::Array: return v.isArray();
    }
    return false;
}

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
    if (sql.find('\0') != std::string::npos) throw ServerError("SQL 文本中含有 NUL 字符");
}

// Prepares a query that must be exactly one statement.
Statement prepareQuery(Database &db, const std::string &sql) {
    checkNoNul(sql);
    sqlite3_stmt *raw = nullptr;
    const char *tail = nullptr;
    if (sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK)
        throw ServerError(db.lastError());
    Statement stmt(db.handle(), raw);
    if (!stmt) throw ServerError("查询语句为空");
    const char *end = sql.data() + sql.size();
    if (tail && tail < end) {
        sqlite3_stmt *next = nullptr;
        if (sqlite3_prepare_v2(db.handle(), tail, static_cast<int>(end - tail), &next, nullptr) != SQLITE_OK)
            throw ServerError(db.lastError());
        Statement second(db.handle(), next);
        if (second) throw ServerError("查询只能是一条语句");
    }
    return stmt;
}

// Runs every statement of one SQL text, discarding rows.
void runScript(Database &db, const std::string &sql) {
    checkNoNul(sql);
    const char *p = sql.data();
    const char *end = p + sql.size();
    while (p < end) {
        sqlite3_stmt *raw = nullptr;
        const char *tail = nullptr;
        if (sqlite3_prepare_v2(db.handle(), p, static_cast<int>(end - p), &raw, &tail) != SQLITE_OK)
            throw ServerError(db.lastError());
        Statement stmt(db.handle(), raw);
        if (stmt) stmt.run();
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

ColumnType valueType(int sqliteType) {
    switch (sqliteType) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Text;
    }
}

struct ColumnState {
    std::string name;
    ColumnType type = ColumnType::Text;
    bool known = false; // false until the declared type or the first non-NULL value fixes it
};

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
    throw ServerError("字段 " + col.name + " 的类型为 " + protocol::columnTypeName(col.type) + "，但第 " +
                      std::to_string(row + 1) + " 行的值不是该类型");
}

// A strict decimal integer: optional sign, digits, nothing else.
std::optional<std::int64_t> parseInteger(const std::string &text) {
    std::int64_t v = 0;
    const char *b = text.data();
    const char *e = b + text.size();
    if (b != e && *b == '+') ++b;
    const auto r = std::from_chars(b, e, v);
    if (b == e || r.ec != std::errc() || r.ptr != e) return std::nullopt;
    return v;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Our own transaction around trusted code: BEGIN IMMEDIATE, then COMMIT, or
// ROLLBACK when the scope is left without commit().
class WriteTransaction {
public:
    explicit WriteTransaction(Database &db) : m_db(db) {
        m_db.guard(false);
        m_db.exec("BEGIN IMMEDIATE");
        m_open = true;
    }
    ~WriteTransaction() {
        m_db.guard(false);
        if (m_open && !sqlite3_get_autocommit(m_db.handle())) sqlite3_exec(m_db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
        m_db.guard(false);
        m_db.exec("COMMIT");
        m_open = false;
    }

private:
    Database &m_db;
    bool m_open = false;
};

// Client SQL runs with the authorizer's guard on; our own SQL with it off.
class Guarded {
public:
    explicit Guarded(Database &db) : m_db(db) { m_db.guard(true); }
    ~Guarded() { m_db.guard(false); }

private:
    Database &m_db;
};

} // namespace

Reply Reply::failure(const std::string &text) {
    Reply r;
    r.parts.push_back(protocol::encodeResponse(protocol::Response::failure(protocol::toValidUtf8(text))));
    r.outcome = "error";
    return r;
}

struct MethodTable {
    struct Def {
        std::string_view name; // without the class prefix
        std::vector<ParamDef> params;
        Reply (*run)(TServerMethods1 &, TServerMethods1::Params &);
    };

    template <TServerMethods1::Outcome (TServerMethods1::*F)(TServerMethods1::Params &)>
    static Reply outcome(TServerMethods1 &self, TServerMethods1::Params &p) {
        TServerMethods1::Outcome o = (self.*F)(p);
        protocol::Response r;
        r.ok = true;
        r.params = std::move(p);
        r.result = std::move(o.result);
        Reply reply;
        reply.parts.push_back(protocol::encodeResponse(r));
        reply.outcome = o.refused ? "refused" : "ok";
        return reply;
    }
    template <Reply (TServerMethods1::*F)(TServerMethods1::Params &)>
    static Reply direct(TServerMethods1 &self, TServerMethods1::Params &p) {
        return (self.*F)(p);
    }

    static const std::vector<Def> &all() {
        using S = TServerMethods1;
        static const std::vector<Def> defs = {
            {"RemGetValues", {{"DataBase", Kind::Text}, {"strSql", Kind::Text}, {"strFiled", Kind::Text}},
             &outcome<&S::RemGetValues>},
            {"RemGetDataSet", {{"DataBase", Kind::Text}, {"strSql", Kind::Text}}, &direct<&S::RemGetDataSet>},
            {"RemGetData", {{"DataBase", Kind::Text}, {"strSql", Kind::Text}}, &direct<&S::RemGetData>},
            {"RemExeSqlCmd",
             {{"DataBase", Kind::Text},
              {"strCmdType", Kind::Text},
              {"sqlLists", Kind::Array},
              {"sqlCount", Kind::Int32},
              {"strRetCode", Kind::Text}},
             &outcome<&S::RemExeSqlCmd>},
            {"RemEditSystemSet",
             {{"DataBase", Kind::Text},
              {"UserID", Kind::Text},
              {"sqlLists", Kind::Array},
              {"sqlCount", Kind::Int32},
              {"strRetCode", Kind::Text}},
             &outcome<&S::RemEditSystemSet>},
            {"RemLoginCheck", {{"strRetCode", Kind::Text}}, &outcome<&S::RemLoginCheck>},
            {"RemCreateAccDB", {{"DataBase", Kind::Text}, {"strDBName", Kind::Text}, {"strRetCode", Kind::Text}},
             &outcome<&S::RemCreateAccDB>},
            {"RemDeleteAccDB", {{"DataBase", Kind::Text}, {"strDBName", Kind::Text}, {"strRetCode", Kind::Text}},
             &outcome<&S::RemDeleteAccDB>},
            {"RemBackupAccDB",
             {{"DataBase", Kind::Text},
              {"strSourDBName", Kind::Text},
              {"strDestDBName", Kind::Text},
              {"strRetCode", Kind::Text}},
             &outcome<&S::RemBackupAccDB>},
            {"RemCompacAccDB", {{"DataBase", Kind::Text}, {"strDBName", Kind::Text}, {"strRetCode", Kind::Text}},
             &outcome<&S::RemCompacAccDB>},
        };
        return defs;
    }

    static const Def *find(const std::string &method) {
        if (method.size() <= kPrefix.size() || method.compare(0, kPrefix.size(), kPrefix) != 0) return nullptr;
        const std::string_view name = std::string_view(method).substr(kPrefix.size());
        for (const Def &d : all())
            if (d.name == name) return &d;
        return nullptr;
    }
};

const char *TServerMethods1::logName(const std::string &method) {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (const auto &d : MethodTable::all()) n.push_back(std::string(kPrefix) + std::string(d.name));
        return n;
    }();
    for (const auto &n : names)
        if (n == method) return n.c_str();
    return "(unknown method)";
}

Reply TServerMethods1::dispatch(const std::string &method, Params params) {
    try {
        const MethodTable::Def *def = MethodTable::find(method);
        if (!def) return Reply::failure("unknown method \"" + method + "\"");
        if (params.size() != def->params.size())
            return Reply::failure(method + " takes " + std::to_string(def->params.size()) + " parameters, not " +
                                  std::to_string(params.size()));
        for (std::size_t i = 0; i < def->params.size(); ++i) {
            if (!fits(params[i], def->params[i].kind))
                return Reply::failure("parameter " + std::to_string(i) + " (" + def->params[i].name + ") of " +
                                      method + " must be " + std::string(kindText(def->params[i].kind)));
        }
        Reply reply = def->run(*this, params);
        std::size_t total = 0;
        for (const auto &part : reply.parts) total += part.size();
        if (total > protocol::kMaxFrame) return Reply::failure("查询结果超过 64 MiB，无法发送");
        return reply;
    } catch (const std::exception &e) {
        return Reply::failure(e.what());
    }
}

void TServerMethods1::recycle(Reply &&reply) {
    // Larger buffers go back to the system: an idle connection keeps little.
    constexpr std::size_t kKeep = 4u * 1024u * 1024u;
    for (auto &part : reply.parts)
        if (part.capacity() > m_spare.capacity() && part.capacity() <= kKeep) m_spare = std::move(part);
}

void TServerMethods1::interrupt(StopReason) {
    std::lock_guard lock(m_mutex);
    if (m_db) sqlite3_interrupt(m_db->handle());
}

Database &TServerMethods1::database(const std::string &name) {
    if (m_db && m_dbName == name) {
        if (m_db->isStillAtItsPath()) return *m_db;
        closeDatabase(); // deleted or made anew by another connection: open what the name means now
    }
    const auto file = databaseFile(m_config.dataDir, name);
    Database db = Database::open(file);
    std::lock_guard lock(m_mutex);
    m_db = std::move(db);
    m_dbName = name;
    return *m_db;
}

void TServerMethods1::closeDatabase() {
    std::lock_guard lock(m_mutex);
    m_db.reset();
    m_dbName.clear();
}

// ---- queries ------------------------------------------------------------

Reply TServerMethods1::queryPacket(const Params &p) {
    Database &db = database(p[0].asString());
    Guarded guard(db);
    Statement stmt = prepareQuery(db, p[1].asString());
    sqlite3_stmt *s = stmt.get();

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
    // columns that have no declared type.
    std::string rows = std::move(m_spare);
    rows.clear();
    rows.reserve(1u << 16);
    JsonWriter w(rows);
    std::size_t n = 0;
    while (stmt.step()) {
        if (n) w.raw(',');
        w.raw('[');
        for (int i = 0; i < width; ++i) {
            if (i) w.raw(',');
            writeCell(w, s, i, columns[i], n);
            if (rows.size() > protocol::kMaxFrame) throw ServerError("查询结果超过 64 MiB，无法发送");
        }
        w.raw(']');
        ++n;
    }

    Reply reply;
    std::string head;
    JsonWriter h(head);
    h.raw("{\"ok\":true,\"params\":[");
    h.raw(encodeParams(p));
    h.raw("],\"result\":{\"columns\":[");
    for (int i = 0; i < width; ++i) {
        if (i) h.raw(',');
        h.column({columns[i].name, columns[i].known ? columns[i].type : ColumnType::Text});
    }
    h.raw("],\"rows\":[");
    reply.parts.push_back(std::move(head));
    reply.parts.push_back(std::move(rows));
    reply.parts.emplace_back("]}}");
    return reply;
}

Reply TServerMethods1::RemGetData(Params &p) { return queryPacket(p); }

Reply TServerMethods1::RemGetDataSet(Params &p) { return queryPacket(p); }

TServerMethods1::Outcome TServerMethods1::RemGetValues(Params &p) {
    Database &db = database(p[0].asString());
    Guarded guard(db);
    Statement stmt = prepareQuery(db, p[1].asString());
    const std::string &field = p[2].asString();
    sqlite3_stmt *s = stmt.get();
    const int width = sqlite3_column_count(s);
    int column = -1;
    for (int i = 0; i < width && column < 0; ++i)
        if (field == sqlite3_column_name(s, i)) column = i;
    for (int i = 0; i < width && column < 0; ++i)
        if (equalsIgnoringAsciiCase(field, sqlite3_column_name(s, i))) column = i;
    if (column < 0) throw ServerError("查询结果中没有字段 " + field);
    if (!stmt.step() || sqlite3_column_type(s, column) == SQLITE_NULL) return {Value(std::string())};
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(s, column));
    return {Value(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, column))))};
}

// ---- writes -------------------------------------------------------------

TServerMethods1::Outcome TServerMethods1::RemExeSqlCmd(Params &p) {
    const std::string &type = p[1].asString();
    const Array &list = p[2].asArray();
    const std::int64_t count = p[3].asInt();
    auto refuse = [&](const std::string &why) {
        p[4] = Value(type + "失败：" + why);
        return Outcome{Value(false), true};
    };
    if (count < 0 || count > static_cast<std::int64_t>(list.size()))
        return refuse("语句条数 " + std::to_string(count) + " 超出范围（应在 0 到 " + std::to_string(list.size()) +
                      " 之间），未执行任何语句。");
    for (std::int64_t i = 0; i < count; ++i)
        if (!list[i].isString()) return refuse("第 " + std::to_string(i + 1) + " 条语句不是文本，未执行任何语句。");

    Database &db = database(p[0].asString());
    const auto before = sqlite3_total_changes64(db.handle());
    try {
        WriteTransaction tx(db);
        for (std::int64_t i = 0; i < count; ++i) {
            try {
                Guarded guard(db);
                runScript(db, list[i].asString());
            } catch (const ServerError &e) {
                return refuse("第 " + std::to_string(i + 1) + " 条语句出错（" + e.what() + "），所有更改均已撤销。");
            }
        }
        tx.commit();
    } catch (const ServerError &e) {
        return refuse(std::string(e.what()) + "，所有更改均已撤销。");
    }
    const auto changed = sqlite3_total_changes64(db.handle()) - before;
    p[4] = Value(type + "成功，共更改 " + std::to_string(changed) + " 行记录。");
    return {Value(true)};
}

TServerMethods1::Outcome TServerMethods1::RemEditSystemSet(Params &p) {
    const Array &list = p[2].asArray();
    const std::int64_t count = p[3].asInt();
    auto refuse = [&](const std::string &why) {
        p[4] = Value("摇号设置保存失败：" + why);
        return Outcome{Value(false), true};
    };
    const auto user = parseInteger(p[1].asString());
    if (!user) return refuse("帐户编号不是整数。");
    if (count != 3 || list.size() < 3) return refuse("应有 3 个设置值，收到 " + std::to_string(count) + " 个。");
    for (int i = 0; i < 3; ++i)
        if (!list[i].isString()) return refuse("第 " + std::to_string(i + 1) + " 个设置值不是文本。");

    Database &db = database(p[0].asString());
    static constexpr std::array<const char *, 3> kNames = {"ShakNum", "ShakSpeed", "PrintTitle"};
    try {
        WriteTransaction tx(db);
        Statement update =
            db.prepare("UPDATE SystemSet SET StartValue=?1 WHERE ManUserID=?2 AND SetName=?3");
        Statement insert = db.prepare("INSERT INTO SystemSet(ManUserID, SetName, StartValue) VALUES(?2, ?3, ?1)");
        for (int i = 0; i < 3; ++i) {
            update.reset();
            update.bind(1, list[i].asString());
            update.bind(2, *user);
            update.bind(3, kNames[i]);
            update.run();
            if (sqlite3_changes(db.handle()) == 0) {
                insert.reset();
                insert.bind(1, list[i].asString());
                insert.bind(2, *user);
                insert.bind(3, kNames[i]);
                insert.run();
            }
        }
        tx.commit();
    } catch (const ServerError &e) {
        return refuse(std::string(e.what()) + "。");
    }
    p[4] = Value("摇号设置保存成功！");
    return {Value(true)};
}

TServerMethods1::Outcome TServerMethods1::RemLoginCheck(Params &p) {
    if (m_config.refuseSignIn) {
        p[0] = Value(*m_config.refuseSignIn);
        return {Value(false), true};
    }
    p[0] = Value(std::string());
    return {Value(true)};
}

// ---- database files -----------------------------------------------------

TServerMethods1::Outcome TServerMethods1::RemCreateAccDB(Params &p) {
    const std::string &name = p[1].asString();
    try {
        Database::create(databaseFile(m_config.dataDir, name));
    } catch (const ServerError &e) {
        p[2] = Value(std::string("创建数据库失败：") + e.what() + "。");
        return {Value(false), true};
    }
    p[2] = Value("数据库 " + name + " 创建成功。");
    return {Value(true)};
}

TServerMethods1::Outcome TServerMethods1::RemDeleteAccDB(Params &p) {
    const std::string &name = p[1].asString();
    try {
        const auto file = databaseFile(m_config.dataDir, name);
        std::error_code ec;
        if (!std::filesystem::is_regular_file(file, ec)) throw ServerError("数据库 " + name + " 不存在");
        if (m_db && m_dbName == name) closeDatabase();
        removeDatabaseFiles(file);
    } catch (const ServerError &e) {
        p[2] = Value(std::string("删除数据库失败：") + e.what() + "。");
        return {Value(false), true};
    }
    p[2] = Value("数据库 " + name + " 已删除。");
    return {Value(true)};
}

TServerMethods1::Outcome TServerMethods1::RemBackupAccDB(Params &p) {
    const std::string &source = p[1].asString();
    const std::string &dest = p[2].asString();
    try {
        Database from = Database::open(databaseFile(m_config.dataDir, source));
        const auto destFile = databaseFile(m_config.dataDir, dest);
        Database to = Database::create(destFile);
        try {
            sqlite3_backup *backup = sqlite3_backup_init(to.handle(), "main", from.handle(), "main");
            if (!backup) throw ServerError(to.lastError());
            int rc;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while ((rc = sqlite3_backup_step(backup, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) {
                if (std::chrono::steady_clock::now() > deadline) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            sqlite3_backup_finish(backup);
            if (rc != SQLITE_DONE) throw ServerError(sqlite3_errstr(rc));
            to.exec("PRAGMA journal_mode=WAL");
        } catch (...) {
            { Database gone = std::move(to); }
            try {
                removeDatabaseFiles(destFile);
            } catch (const ServerError &) {
                // the backup's own failure is the one to report
            }
            throw;
        }
    } catch (const ServerError &e) {
        p[3] = Value(std::string("备份数据库失败：") + e.what() + "。");
        return {Value(false), true};
    }
    p[3] = Value("数据库 " + source + " 已备份为 " + dest + "。");
    return {Value(true)};
}

TServerMethods1::Outcome TServerMethods1::RemCompacAccDB(Params &p) {
    const std::string &name = p[1].asString();
    try {
        Database db = Database::openForMaintenance(databaseFile(m_config.dataDir, name));
        db.exec("VACUUM");
    } catch (const ServerError &e) {
        p[2] = Value(std::string("压缩数据库失败：") + e.what() + "。");
        return {Value(false), true};
    }
    p[2] = Value("数据库 " + name + " 压缩完成。");
    return {Value(true)};
}

} // namespace qv::server
