// The ten methods against a real qorvane-server with a fresh demo database.

#include "tests/server/client.h"

#include <gtest/gtest.h>

#include <fstream>

#include <regex>
#include <set>
#include <sstream>

namespace qv::test {
namespace {

using protocol::ColumnType;

// The waiting-list query: accounts of school 1 that are ordinary and approved, with the Guest
// login left out, highest UserID first. Two tests send it, so both methods are compared on the
// same SQL.
const std::string kWaitingList =
    "select UserID,LoginID,UserName,UserType,CurState from UserInfo where UserType='普通帐户' and "
    "LoginID<>'Guest' and CurState='审核通过' and RegSchoolID=1 order by UserID desc";
// Every batch sent through exeSql carries this type text unless a test passes another. The batch
// tests look for it in the returned message to check that the server names the batch's type.
const std::string kBatchType = "更新派位状态";

// Counts every byte except UTF-8 continuation bytes, whose top two bits are 10, so each character
// counts once. Example: a two-character Chinese name is six bytes, two lead bytes each followed by
// two continuation bytes, so it counts 2.
std::size_t codePoints(const std::string &utf8) {
    std::size_t n = 0;
    for (const char c : utf8)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// Each test gets its own server process with a fresh demo database, and one client connected to
// it.
class ServerMethods : public ::testing::Test {
protected:
    ServerProcess server;
    // Members are built in declaration order, so server must stay declared above client, which is
    // constructed from it.
    Client client{server};

    // The packet of a response (kept alive by the shared pointer).
    static std::shared_ptr<const Packet> packet(const Response &r) {
        // A failed call is recorded with the server's error text. The throw then ends the test, so
        // callers never dereference a packet that is not there. A successful answer whose result
        // is not a packet also throws.
        EXPECT_TRUE(r.ok) << r.error;
        if (!r.ok || !r.result.isPacket()) throw std::runtime_error("no packet: " + r.error);
        return r.result.asPacket();
    }
    Response getData(const std::string &sql) { return client.call("RemGetData", {"Tesquor", sql}); }
    // RemExeSqlCmd takes five params: database, batch type, statement array, how many statements
    // to run, and an in/out message slot. That slot is ordinal 4; it is sent with stale text and
    // read back through retCode.
    Response exeSql(Array list, std::int64_t count, std::string type = kBatchType) {
        return client.call("RemExeSqlCmd", {"Tesquor", std::move(type), Value(std::move(list)), Value(count), "旧消息"});
    }
    // RemEditSystemSet takes the database, the account as text, the values array, the count (3
    // unless given), and an in/out message slot at ordinal 4.
    Response editSystemSet(const std::string &user, Array values, int count = 3) {
        return client.call("RemEditSystemSet", {"Tesquor", user, Value(std::move(values)), count, ""});
    }
    // The text that an in/out ordinal carries back.
    static std::string retCode(const Response &r, std::size_t ordinal) { return r.params.at(ordinal).asString(); }
};

// The single in/out param must come back as text, with a result of true.
TEST_F(ServerMethods, LoginCheckLetsTheSignInGoOn) {
    const Response r = client.call("RemLoginCheck", {"the previous call's message"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.result, Value(true));
    ASSERT_EQ(r.params.size(), 1u);
    EXPECT_TRUE(r.params[0].isString());
}

// A plain TEST, not the fixture, because it needs its own server started with refuseSignIn set.
// The configured text must come back verbatim in the in/out param.
TEST(ServerSignIn, RefuseSignInAnswersFalseWithItsText) {
    ServerOptions options;
    options.refuseSignIn = "系统维护中，请稍后再登录。";
    ServerProcess server(options);
    Client client(server);
    const Response r = client.call("RemLoginCheck", {""});
    ASSERT_TRUE(r.ok) << r.error; // a refusal is not a failure
    EXPECT_EQ(r.result, Value(false));
    EXPECT_EQ(r.params.at(0), Value("系统维护中，请稍后再登录。"));
}

// The packet's columns must carry the declared types. The 200 rows must run from UserID 202 down
// to 3 because of the descending order. Every login must be 18 digits and different from the
// others, and every name 2 to 5 characters long, counted in code points and not bytes.
TEST_F(ServerMethods, WaitingListArrivesAsATypedPacket) {
    const auto held = packet(getData(kWaitingList));
    const Packet &p = *held;
    const std::vector<protocol::Column> expected = {{"UserID", ColumnType::Integer},
                                                    {"LoginID", ColumnType::Text},
                                                    {"UserName", ColumnType::Text},
                                                    {"UserType", ColumnType::Text},
                                                    {"CurState", ColumnType::Text}};
    EXPECT_EQ(p.columns, expected);
    ASSERT_EQ(p.rows.size(), 200u); // Guest and Admin are not in it
    EXPECT_EQ(p.rows.front()[0], Value(202));
    EXPECT_EQ(p.rows.back()[0], Value(3));
    std::set<std::string> logins;
    for (const auto &row : p.rows) {
        const std::string &login = row[1].asString();
        EXPECT_TRUE(std::regex_match(login, std::regex("[0-9]{18}"))) << login;
        logins.insert(login);
        const std::size_t nameLength = codePoints(row[2].asString());
        EXPECT_GE(nameLength, 2u);
        EXPECT_LE(nameLength, 5u);
        EXPECT_EQ(row[3], Value("普通帐户"));
        EXPECT_EQ(row[4], Value("审核通过"));
    }
    // The set drops duplicates, so a size of 200 over 200 rows proves each login occurs once.
    EXPECT_EQ(logins.size(), 200u);
}

// A column read straight from a table takes its declared type. An expression column takes the kind
// of its first non-null value: (null),(2.5),(3) gives Float, with 3 arriving as 3.0, and
// (null),(7) gives Integer. A column of nulls only falls back to Text. A query with no rows still
// reports types.
TEST_F(ServerMethods, ColumnsAreTypedByDeclarationElseByTheFirstValue) {
    struct Case {
        std::string sql;
        std::vector<ColumnType> types;
        std::vector<std::vector<Value>> rows;
        // False only where cells change from run to run, such as the password form and the update
        // date. Those are checked by pattern after the loop.
        bool checkRows = true;
    };
    using T = ColumnType;
    const std::vector<Case> cases = {
        {"select UserID, RegSchoolID, UpdateDate, UserPwd from UserInfo where UserID in (1, 2) order by UserID",
         {T::Integer, T::Integer, T::DateTime, T::Text},
         {},
         false},
        {"select * from SystemSet where ManUserID=1 order by SysID",
         {T::Integer, T::Integer, T::Text, T::Text},
         {{1, 1, "ShakNum", "10"}, {2, 1, "ShakSpeed", "中速"}, {3, 1, "PrintTitle", "派位名单"}}},
        {"select column1 from (values (null), (2.5), (3))", {T::Float}, {{nullptr}, {2.5}, {3.0}}},
        {"select column1 from (values (null), (7))", {T::Integer}, {{nullptr}, {7}}},
        {"select column1 from (values (null), (null))", {T::Text}, {{nullptr}, {nullptr}}},
        {"select x'00ff41' as b", {T::Blob}, {{std::string("\x00\xff\x41", 3)}}},
        {"select count(*) as n, 'x' || 1 as t from UserInfo", {T::Integer, T::Text}, {{202, "x1"}}},
        {"select UserID from UserInfo where UserID < 0", {T::Integer}, {}},
    };
    for (const auto &c : cases) {
        // Tags any failure inside the loop with the SQL of the case that produced it.
        SCOPED_TRACE(c.sql);
        const auto held = packet(getData(c.sql));
        const Packet &p = *held;
        std::vector<ColumnType> types;
        for (const auto &col : p.columns) types.push_back(col.type);
        EXPECT_EQ(types, c.types);
        if (c.checkRows) EXPECT_EQ(p.rows, c.rows);
    }
    // NULLs arrive as null cells; the stored password form is uppercase hex.
    const auto held = packet(getData(cases[0].sql));
    const Packet &p = *held;
    EXPECT_TRUE(std::regex_match(p.rows[0][3].asString(), std::regex("[0-9A-F]{16}")));
    EXPECT_TRUE(p.rows[1][3].isNull());
    // The date cell is text in YYYY-MM-DD HH:MM:SS form, the same form getdate() must produce in
    // the next test.
    EXPECT_TRUE(std::regex_match(p.rows[0][2].asString(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
}

TEST_F(ServerMethods, GetDateGivesLocalDateAndTime) {
    // RemGetValues takes the database, the SQL and a field name, and returns that field of the
    // first row as text. getdate() is accepted inside the SQL.
    const Response r = client.call("RemGetValues", {"Tesquor", "select getdate() as d", "d"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(std::regex_match(r.result.asString(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
        << r.result.asString();
}

// Both methods get the same SQL. Their packets must be equal, and RemGetDataSet must hand back its
// two params unchanged.
TEST_F(ServerMethods, GetDataSetAnswersLikeGetData) {
    const Response a = getData(kWaitingList);
    const Response b = client.call("RemGetDataSet", {"Tesquor", kWaitingList});
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_EQ(*a.result.asPacket(), *b.result.asPacket());
    EXPECT_EQ(b.params, (std::vector<Value>{"Tesquor", kWaitingList}));
}

// Every failure must give ok false with an error holding the case's reason. The cases cover
// several statements, blank SQL, a transaction command, a column mixing text with non-UTF-8 bytes,
// a text in a column typed integer by its first value, an answer over the frame limit, and a blob
// too large to build.
TEST_F(ServerMethods, FailingQueriesAreErrorsAndTheConnectionStaysUsable) {
    struct Case {
        std::string method, sql, reason;
    };
    const std::vector<Case> cases = {
        {"RemGetData", "select * from NoSuchTable", "no such table"},
        {"RemGetData", "select 1; select 2", ""},
        {"RemGetData", "   ", ""},
        {"RemGetDataSet", "selec 1", "syntax error"},
        {"RemGetData", "begin", "not authorized"},
        {"RemGetData", "select 'a' || 1 as v union all select x'ff' as v", ""}, // not UTF-8 text
        {"RemGetData", "select column1 from (values (1), ('x'))", "column1"},    // not an integer
        {"RemGetData",
         "with recursive n(x) as (select 1 union all select x + 1 from n where x < 700000) "
         "select x, printf('%0100d', x) as t from n",
         "64MB"}, // an answer over the frame limit
        {"RemGetData", "select randomblob(900000000) as b", "too big"}, // refused before it is made
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        const Response r = client.call(c.method, {"Tesquor", c.sql});
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.error.empty());
        // find("") returns 0, so an empty reason only asks that some error text be present.
        EXPECT_NE(r.error.find(c.reason), std::string::npos) << r.error;
        // A trivial query on the same client after each failure shows the connection survived it.
        EXPECT_TRUE(getData("select 1 as one").ok); // same connection
    }
}

// No row and a NULL cell both give an empty text. The field name matches regardless of case
// ("startvalue"). With many rows only the first counts: ordered by UserID it is Admin's.
// Aggregates are read through their alias.
TEST_F(ServerMethods, GetValuesReadsOneColumnOfTheFirstRow) {
    struct Case {
        std::string sql, field, expected;
    };
    const std::vector<Case> cases = {
        {"select StartValue from SystemSet where ManUserID=1 and SetName='ShakNum'", "StartValue", "10"},
        {"select StartValue from SystemSet where ManUserID=1 and SetName='ShakSpeed'", "StartValue", "中速"},
        {"select StartValue from SystemSet where ManUserID=1 and SetName='PrintTitle'", "StartValue", "派位名单"},
        {"select StartValue from SystemSet where ManUserID=99 and SetName='ShakNum'", "StartValue", ""}, // no row
        {"select UserPwd from UserInfo where UserID=2", "UserPwd", ""},                                 // NULL
        {"select StartValue from SystemSet where SetName='ShakNum'", "startvalue", "10"},
        {"select LoginID, UserName from UserInfo order by UserID", "LoginID", "Admin"},
        {"select max(UserID) as m from UserInfo", "m", "202"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        const Response r = client.call("RemGetValues", {"Tesquor", c.sql, c.field});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.result, Value(c.expected));
    }
    // Asking for a column the query does not select is an error naming the field, not an empty
    // answer.
    const Response missing =
        client.call("RemGetValues", {"Tesquor", "select SetName from SystemSet", "StartValue"});
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.error.find("StartValue"), std::string::npos);
}

// Three updates, one for UserID 99999, which matches no row. So the message must report 2 changed
// accounts, not 3. The result is true, and the array and count params come back as sent.
TEST_F(ServerMethods, BatchRecordsADrawAndNamesItsTypeAndCount) {
    const Array batch = {
        "update UserInfo set CurState='获得派位',UpdateDate=getdate() where UserID=12 and RegSchoolID=1",
        "update UserInfo set CurState='获得派位',UpdateDate=getdate() where UserID=7 and RegSchoolID=1",
        "update UserInfo set CurState='获得派位',UpdateDate=getdate() where UserID=99999 and RegSchoolID=1",
    };
    // Every UpdateDate is set to a fixed past value first. A different value afterwards proves
    // getdate() ran inside the batch.
    server.exec("update UserInfo set UpdateDate='2000-01-01 00:00:00'");
    const Response r = exeSql(batch, 3);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.result, Value(true));
    const std::string message = retCode(r, 4);
    EXPECT_NE(message.find(kBatchType), std::string::npos) << message;
    EXPECT_NE(message.find("共更改了2个帐户"), std::string::npos) << message; // two rows changed
    EXPECT_EQ(r.params[2], Value(batch));                          // inputs come back unchanged
    EXPECT_EQ(r.params[3], Value(3));
    // Ordered by UserID, so 7 comes before 12 even though the batch updated 12 first.
    const auto rows = server.query("select UserID, UpdateDate from UserInfo where CurState='获得派位' order by UserID");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "7");
    EXPECT_EQ(rows[1][0], "12");
    EXPECT_NE(rows[0][1], "2000-01-01 00:00:00");

    // The finish: one statement over the whole school, Admin and Guest included.
    const Response finish = exeSql({"update UserInfo set CurState='未获得派位' where RegSchoolID=1 and CurState='审核通过'"}, 1);
    EXPECT_EQ(finish.result, Value(true));
    // 200 = the 200 waiting accounts, less the 2 just drawn, plus Admin and Guest. Afterwards no
    // approved account is left anywhere.
    EXPECT_NE(retCode(finish, 4).find("共更改了200个帐户"), std::string::npos) << retCode(finish, 4);
    EXPECT_EQ(server.scalar("select count(*) from UserInfo where CurState='审核通过'"), "0");
}

// A file that is no database: the query and the batch say in plain words
// that the database file is damaged, with SQLite's words for the maintainer.
TEST_F(ServerMethods, ADamagedDatabaseFileIsNamedInPlainWords) {
    // 8192 bytes of 'x' have no database header, so opening Damaged gets SQLite's "file is not a
    // database" reason. Both the query and the batch must fail with exactly this fixed text,
    // reason included.
    std::ofstream(server.dataDir() / "Damaged.db", std::ios::binary) << std::string(8192, 'x');
    const std::string damaged = "服务器上的数据库文件已损坏（file is not a database），本次操作未执行，"
                                "请通知服务器的维护人员用备份恢复数据";
    const Response q = client.call("RemGetData", {"Damaged", "select * from UserInfo"});
    EXPECT_FALSE(q.ok);
    EXPECT_EQ(q.error, damaged);
    // A refused batch answers ok with false. A damaged file instead makes the whole call fail with
    // the error text.
    const Response b = client.call("RemExeSqlCmd", {"Damaged", kBatchType, Array{"delete from UserInfo"}, 1, ""});
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(b.error, damaged);
}

// The third statement names a missing column. The first two could already have run, yet the
// snapshot must match the one taken before, so the batch left no change behind. The message gives
// the failing statement's position counted from 1 and SQLite's reason.
TEST_F(ServerMethods, BatchIsAllOrNothing) {
    const std::string before = snapshot(server);
    const Response r = exeSql({"update UserInfo set CurState='获得派位' where UserID=3",
                               "update UserInfo set CurState='获得派位' where UserID=4",
                               "update UserInfo set NoSuchColumn=1 where UserID=5",
                               "update UserInfo set CurState='获得派位' where UserID=6"},
                              4);
    ASSERT_TRUE(r.ok) << r.error; // a refusal, not a failure
    EXPECT_EQ(r.result, Value(false));
    const std::string message = retCode(r, 4);
    EXPECT_NE(message.find(kBatchType), std::string::npos) << message;
    EXPECT_NE(message.find("第3条"), std::string::npos) << message;
    EXPECT_NE(message.find("no such column: NoSuchColumn"), std::string::npos) << message;
    EXPECT_EQ(snapshot(server), before);
}

// Every case must be refused, answered ok with false, with a message naming the type and the
// problem, and with the database unchanged. Counts outside 0 to the array size are refused. A
// non-text or null element is named by its position from 1. Commit, savepoint, attach and vacuum
// into are refused as statements.
TEST_F(ServerMethods, BatchRefusesBadCountsElementsAndTransactionControl) {
    struct Case {
        const char *what;
        Array list;
        std::int64_t count;
        const char *expect;
    };
    const Array two = {"update UserInfo set CurState='获得派位' where UserID=3",
                       "update UserInfo set CurState='获得派位' where UserID=4"};
    const std::vector<Case> cases = {
        {"negative count", two, -1, "-1"},
        {"count beyond the array", two, 3, "条数3不在0到2之间"},
        {"element not a text", {two[0], Value(5)}, 2, "第2条"},
        {"null element", {Value(), two[0]}, 1, "第1条"},
        {"commit inside", {two[0], "commit", two[1]}, 3, "第2条"},
        {"savepoint inside", {"savepoint s", two[0]}, 2, "第1条"},
        {"attach", {"attach database 'evil.db' as e"}, 1, "第1条"},
        {"vacuum into a path", {"vacuum into 'evil.db'"}, 1, "第1条"},
        // SQLite's reason survives, its byte that is not UTF-8 mended.
        {"error text not UTF-8", {"select json_extract('{}', cast(x'ff' as text))"}, 1,
         "第1条指令有误（JSON path error near '\xEF\xBF\xBD'）"},
    };
    const std::string before = snapshot(server);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Response r = exeSql(c.list, c.count);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.result, Value(false));
        EXPECT_NE(retCode(r, 4).find(kBatchType), std::string::npos) << retCode(r, 4);
        EXPECT_NE(retCode(r, 4).find(c.expect), std::string::npos) << retCode(r, 4);
        EXPECT_EQ(snapshot(server), before);
    }
    // Both the data directory and the working directory are checked, since a relative file name in
    // attach or vacuum into could land in either.
    EXPECT_FALSE(std::filesystem::exists(server.dataDir() / "evil.db"));
    EXPECT_FALSE(std::filesystem::exists("evil.db"));

    // Elements beyond the count are not looked at; a count of 0 does nothing.
    EXPECT_EQ(exeSql({two[0], Value(5)}, 1).result, Value(true));
    // A count of 0 runs nothing yet still succeeds, and the message still names the given type.
    const Response none = exeSql(two, 0, "空批次");
    EXPECT_EQ(none.result, Value(true));
    EXPECT_NE(retCode(none, 4).find("空批次"), std::string::npos);
}

// The third value holds a single quote and double quotes and must be stored exactly as sent.
// Account 1's three rows keep SysIDs 1 to 3, in the order ShakNum, ShakSpeed, PrintTitle.
TEST_F(ServerMethods, EditSystemSetStoresTheThreeValuesAsGiven) {
    const Response r = editSystemSet("1", {"15", "高速", "它's \"派位\" 名单"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.result, Value(true));
    EXPECT_FALSE(retCode(r, 4).empty());
    const auto rows = server.query("select SysID, SetName, StartValue from SystemSet where ManUserID=1 order by SysID");
    const std::vector<SqlRow> expected = {{"1", "ShakNum", "15"}, {"2", "ShakSpeed", "高速"},
                                          {"3", "PrintTitle", "它's \"派位\" 名单"}};
    EXPECT_EQ(rows, expected);
}

// With ShakSpeed (SysID 2) deleted, editing account 1 updates rows 1 and 3 and inserts ShakSpeed
// as SysID 4; 2 is not reused. Account 42 had no rows, so SysIDs 5, 6 and 7 are added in the fixed
// order, and the empty third value is stored as an empty text.
TEST_F(ServerMethods, EditSystemSetInsertsMissingRowsInOrder) {
    server.exec("delete from SystemSet where SetName='ShakSpeed'");
    ASSERT_TRUE(editSystemSet("1", {"8", "低速", "标题"}).result.asBool());
    ASSERT_TRUE(editSystemSet("42", {"5", "中速", ""}).result.asBool());
    const auto rows = server.query("select SysID, ManUserID, SetName, StartValue from SystemSet order by SysID");
    const std::vector<SqlRow> expected = {
        {"1", "1", "ShakNum", "8"},   {"3", "1", "PrintTitle", "标题"}, {"4", "1", "ShakSpeed", "低速"},
        {"5", "42", "ShakNum", "5"},  {"6", "42", "ShakSpeed", "中速"}, {"7", "42", "PrintTitle", ""}};
    EXPECT_EQ(rows, expected);
}

// The cases are an account that is not an integer, two values with a count of 2, a count beyond
// the array, and a non-text value. Each must be answered ok with false, carry a message, and leave
// the database unchanged.
TEST_F(ServerMethods, EditSystemSetRefusesWhatItCannotStore) {
    struct Case {
        const char *what;
        std::string user;
        Array values;
        int count;
    };
    const std::vector<Case> cases = {
        {"account not an integer", "1 or 1=1", {"1", "2", "3"}, 3},
        {"two values", "1", {"1", "2"}, 2},
        {"count beyond the array", "1", {"1", "2"}, 3},
        {"value not a text", "1", {"1", Value(2), "3"}, 3},
    };
    const std::string before = snapshot(server);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Response r = editSystemSet(c.user, c.values, c.count);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.result, Value(false));
        EXPECT_FALSE(retCode(r, 4).empty());
        EXPECT_EQ(snapshot(server), before);
    }
}

TEST_F(ServerMethods, DatabasesAreCreatedCopiedCompactedAndDeleted) {
    // Prepends the database the call runs on and appends an empty message slot. Every answer must
    // be ok with a non-empty message, and the lambda returns the method's boolean.
    auto manage = [&](const std::string &method, std::vector<Value> names) {
        std::vector<Value> params{"Tesquor"};
        params.insert(params.end(), names.begin(), names.end());
        params.push_back("");
        const Response r = client.call(method, params);
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_FALSE(r.params.back().asString().empty());
        return r.result.asBool();
    };
    const auto dir = server.dataDir();
    EXPECT_TRUE(manage("RemCreateAccDB", {"Second"}));
    EXPECT_TRUE(std::filesystem::exists(dir / "Second.db"));
    // A new database has the tables but no rows; RemGetValues returns the count as text.
    EXPECT_EQ(client.call("RemGetValues", {"Second", "select count(*) as n from UserInfo", "n"}).result, Value("0"));
    EXPECT_FALSE(manage("RemCreateAccDB", {"Second"})); // exists already

    EXPECT_TRUE(manage("RemBackupAccDB", {"Tesquor", "Copy_1"}));
    EXPECT_EQ(client.call("RemGetValues", {"Copy_1", "select count(*) as n from UserInfo", "n"}).result, Value("202"));
    // Backup refuses to overwrite an existing destination and needs an existing source. A failed
    // backup leaves no partial file behind.
    EXPECT_FALSE(manage("RemBackupAccDB", {"Tesquor", "Second"})); // destination exists
    EXPECT_FALSE(manage("RemBackupAccDB", {"Missing", "Third"}));  // no source
    EXPECT_FALSE(std::filesystem::exists(dir / "Third.db"));

    // Half the users are removed first; compaction must keep the 100 that remain.
    server.exec("delete from UserInfo where UserID > 100");
    EXPECT_TRUE(manage("RemCompacAccDB", {"Tesquor"}));
    EXPECT_FALSE(manage("RemCompacAccDB", {"Missing"}));
    EXPECT_EQ(server.scalar("select count(*) from UserInfo"), "100");

    EXPECT_TRUE(manage("RemDeleteAccDB", {"Copy_1"}));
    EXPECT_FALSE(std::filesystem::exists(dir / "Copy_1.db"));
    EXPECT_FALSE(client.call("RemGetData", {"Copy_1", "select 1"}).ok);
    EXPECT_FALSE(manage("RemDeleteAccDB", {"Copy_1"}));

    // Names that are not [A-Za-z0-9_]{1,64} never reach the file system.
    const std::vector<std::string> badNames = {"../Tesquor", "a/b", "", std::string(65, 'a'), "Tes quor",
                                               "Tesquor.db", "..", "名字"};
    const std::string before = snapshot(server);
    for (const auto &name : badNames) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(manage("RemCreateAccDB", {name}));
        EXPECT_FALSE(manage("RemDeleteAccDB", {name}));
        EXPECT_FALSE(manage("RemBackupAccDB", {"Tesquor", name}));
        EXPECT_FALSE(manage("RemBackupAccDB", {name, "Fourth"}));
        EXPECT_FALSE(manage("RemCompacAccDB", {name}));
        EXPECT_FALSE(client.call("RemGetData", {name, "select 1"}).ok);
    }
    EXPECT_EQ(snapshot(server), before);
}

TEST_F(ServerMethods, DatabaseLeftOutOfWalIsPutBackInWalWhenOpened) {
    // The journal mode is switched away from WAL outside the client. Reading it through the client
    // must report wal, and the file must stay in WAL afterwards.
    server.exec("pragma journal_mode=delete");
    ASSERT_EQ(server.scalar("pragma journal_mode"), "delete");
    const Response r = client.call("RemGetValues", {"Tesquor", "pragma journal_mode", "journal_mode"});
    ASSERT_TRUE(r.ok) << r.error; // reading the mode is allowed
    EXPECT_EQ(r.result, Value("wal"));
    EXPECT_EQ(server.scalar("pragma journal_mode"), "wal");
}

// Two clients: other keeps Second open by writing into it, while client deletes and recreates it.
// After a delete, other's write must not succeed. After a re-creation, its write must land in the
// new file. After a delete and a backup, other must read the copied 202 users.
TEST_F(ServerMethods, OtherConnectionsFollowADatabaseThatIsDeletedOrMadeAnew) {
    Client other(server);
    auto manage = [&](const std::string &method, std::vector<Value> names) {
        names.insert(names.begin(), "Tesquor");
        names.push_back("");
        const Response r = client.call(method, names);
        // False both when the call fails and when the server refuses, so the ASSERTs treat either
        // as a failed step.
        return r.ok && r.result.asBool();
    };
    auto insertSchool = [&] {
        return other.call("RemExeSqlCmd", {"Second", "t", Array{"insert into SchoolInfo values (7, 'x', 1)"}, 1, ""});
    };
    auto count = [](Client &c, const std::string &sql) {
        const Response r = c.call("RemGetValues", {"Second", sql, "n"});
        // A failed call returns the error prefixed with "error: ". It then shows in the assertion
        // output rather than comparing equal to a count.
        return r.ok ? r.result.asString() : "error: " + r.error;
    };
    ASSERT_TRUE(manage("RemCreateAccDB", {"Second"}));
    ASSERT_EQ(insertSchool().result, Value(true)); // `other` now holds Second open

    ASSERT_TRUE(manage("RemDeleteAccDB", {"Second"}));
    const Response gone = insertSchool();
    EXPECT_FALSE(gone.ok && gone.result == Value(true)) << "a write into a deleted database reported success";
    EXPECT_NE(gone.error.find("不存在"), std::string::npos) << gone.error;

    ASSERT_TRUE(manage("RemCreateAccDB", {"Second"}));
    ASSERT_EQ(insertSchool().result, Value(true));
    EXPECT_EQ(count(client, "select count(*) as n from SchoolInfo"), "1"); // the write went into the new file

    ASSERT_TRUE(manage("RemDeleteAccDB", {"Second"}));
    ASSERT_TRUE(manage("RemBackupAccDB", {"Tesquor", "Second"}));
    EXPECT_EQ(count(other, "select count(*) as n from UserInfo"), "202");
}

// The marker is placed in SQL, a field name, a type, a message and a param. It must appear nowhere
// in the log. There must be exactly five lines, each in the fixed form: RemGetValues errors
// because its field is not in the result, and the unknown method is logged under a placeholder.
TEST_F(ServerMethods, LogHasOneLinePerRequestAndNoSqlOrValues) {
    const std::string marker = "MARKER_7f3a";
    client.call("RemGetData", {"Tesquor", "select '" + marker + "' as v"});
    client.call("RemGetValues", {"Tesquor", "select 1 as x", marker});
    client.call("RemExeSqlCmd", {"Tesquor", marker, Array{"select '" + marker + "'"}, 1, marker});
    client.call("RemLoginCheck", {marker});
    client.call("RemNoSuchMethod", {marker});
    // The log is read only after stop(), once the server has finished with all five requests.
    server.stop();
    const std::string log = server.log();
    EXPECT_EQ(log.find(marker), std::string::npos) << log;
    std::istringstream lines(log);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    // A line is the qualified method name or "(unknown method)", a duration in milliseconds with
    // three decimals, and ok, refused or error.
    const std::regex form(R"((TServerMethods1\.Rem[A-Za-z]+|\(unknown method\)) \d+\.\d{3} ms (ok|refused|error))");
    ASSERT_EQ(got.size(), 5u) << log;
    for (const auto &line : got) EXPECT_TRUE(std::regex_match(line, form)) << line;
    EXPECT_NE(got[1].find("RemGetValues"), std::string::npos);
    EXPECT_NE(got[1].find(" error"), std::string::npos);
    EXPECT_NE(got[4].find("(unknown method)"), std::string::npos);
}

} // namespace
} // namespace qv::test
