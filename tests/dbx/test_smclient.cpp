// The remote-method client against a real qorvane-server, and its exact
// requests against a scripted peer.

#include "data/SMClientUnit.h"
#include "tests/dbx/echo_peer.h"
#include "tests/dbx/connection_setup.h"
#include "tests/support/server_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

namespace {

using qv::test::ServerOptions;
using qv::test::EchoPeer;
using qv::test::ServerProcess;
using Wire = qv::protocol::Value;

// Converts Qt text to std::string so that EXPECT_EQ can compare it with UTF-8 literals and print
// both sides when they differ.
std::string str(const QString &s) { return s.toStdString(); }
QString qstr(const std::string &s) { return QString::fromStdString(s); }

// The exact text that EInvalidOperation must carry when a client is built on a null connection;
// both constructor forms below are checked against it.
const char *const kNilMessage = "Connection cannot be nil.  Make sure the connection has been opened.";

// Points the connection at the loopback address and the given port through configure, then opens
// it. A failing Open throws in the calling test, so a test never runs on a half-made link.
void open(TSQLConnection &connection, std::uint16_t port) {
    configure(connection, "127.0.0.1", port);
    connection.Open();
}

// One server for the suite; each test has its own connection and client.
class ServerMethodsTest : public ::testing::Test {
protected:
    // One ServerProcess, filled by withApplicants(20), serves every test in the fixture. Rows
    // changed by one test stay changed for later ones, so the checks read their expected values
    // from the server instead of assuming fixed data.
    static void SetUpTestSuite() { server = std::make_unique<ServerProcess>(withApplicants(20)); }
    // Resetting the pointer ends the server process after the suite's last test.
    static void TearDownTestSuite() { server.reset(); }

    // Each test gets its own freshly opened connection to the shared server and a client built on
    // that connection's DBX connection; the connection is opened before the client is made from
    // it.
    void SetUp() override {
        open(connection, server->port());
        client = std::make_unique<TServerMethods1Client>(connection.DBXConnection());
    }

    // The database name the server reports, as a QString for the client's methods.
    static QString db() { return qstr(server->database()); }
    // Gives the tests the DBX connection's command counters and state.
    TDBXConnection &dbx() { return *connection.DBXConnection(); }

    // An inline static member needs no definition outside the class; every fixture instance shares
    // this one server.
    static inline std::unique_ptr<ServerProcess> server;
    TSQLConnection connection;
    std::unique_ptr<TServerMethods1Client> client;
};

// --- construction and destruction ----------------------------------------------

TEST(ServerMethodsClient, NilConnectionRaisesInvalidOperation) {
    // Both overloads, the one-argument form and the one with the ownership flag set to false, must
    // refuse a null connection.
    const std::vector<std::function<void()>> constructors{
        [] { TServerMethods1Client client(nullptr); },
        [] { TServerMethods1Client client(nullptr, false); },
    };
    // Each lambda builds a client in its own scope; reaching FAIL means the constructor returned
    // instead of throwing.
    for (const auto &construct : constructors) {
        try {
            construct();
            FAIL() << "constructed on a nil connection";
        } catch (const EInvalidOperation &e) {
            EXPECT_EQ(str(e.Message()), kNilMessage);
        }
    }
}

// Dropping a client that never ran a method must leave the connection open and must not have
// created a command (CommandsCreated stays 0). A second client on the same connection can then
// still sign in.
TEST_F(ServerMethodsTest, DestroyingAnUnusedClientLeavesTheConnectionOpen) {
    client.reset();
    EXPECT_TRUE(connection.Connected());
    EXPECT_EQ(dbx().CommandsCreated(), 0);
    TServerMethods1Client next(connection.DBXConnection());
    QString message = "x";
    EXPECT_TRUE(next.RemLoginCheck(message));
}

// The first client runs RemLoginCheck, so it holds a command made on the old link. After Close and
// Open, that client must throw TDBXError both for that method and for RemGetValues, which it never
// ran, and must not touch the message argument. Only a client built afresh on the reopened
// connection succeeds.
TEST_F(ServerMethodsTest, AClientOutlivingItsClosedConnectionRaisesOnEveryMethod) {
    // A refused sign-in can leave a client behind while the connection is
    // closed and reopened: its methods must fail cleanly, made command or not.
    QString message = "kept";
    EXPECT_TRUE(client->RemLoginCheck(message));
    connection.Close();
    open(connection, server->port());
    message = "kept";
    EXPECT_THROW(client->RemLoginCheck(message), TDBXError);
    EXPECT_THROW(client->RemGetValues(db(), "select 1 as v", "v"), TDBXError);
    EXPECT_EQ(message, "kept");
    TServerMethods1Client fresh(connection.DBXConnection());
    EXPECT_TRUE(fresh.RemLoginCheck(message));
}

// --- each method: arguments in, results out ------------------------------------------

TEST_F(ServerMethodsTest, RemGetValuesReturnsTheNamedColumnOfTheFirstRow) {
    // Each case pairs a query with a column to read from its first row; the third query matches no
    // row.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"select SetName, StartValue from SystemSet where SetName='ShakNum'", "StartValue"},
        {"select LoginID, UserName from UserInfo order by UserID desc", "UserName"},
        {"select LoginID from UserInfo where 1=0", "LoginID"},
    };
    for (const auto &[sql, field] : cases) {
        // The expected value comes from the server itself: the same query, wrapped as "select
        // field from (...) limit 1", gives the named column of the first row in the query's own
        // order. For the empty query, both sides then rest on the same empty result.
        const std::string expected =
            server->scalar("select " + field + " from (" + sql + ") limit 1");
        EXPECT_EQ(str(client->RemGetValues(db(), qstr(sql), qstr(field))), expected) << sql;
    }
}

// RemGetData's result is loaded into a client dataset whose fields are declared beforehand with
// the types and sizes that the test reads back.
TEST_F(ServerMethodsTest, RemGetDataLoadsIntoAClientDataSet) {
    const QString sql = "select UserID,LoginID,UserName,UserType,CurState from UserInfo order by UserID desc";
    TClientDataSet userInfo("UserInfo");
    TField *userId = userInfo.AddField("UserID", TFieldType::ftInteger);
    TField *loginId = userInfo.AddField("LoginID", TFieldType::ftString, 18);
    userInfo.AddField("UserName", TFieldType::ftString, 10);
    userInfo.AddField("UserType", TFieldType::ftString, 10);
    userInfo.AddField("CurState", TFieldType::ftString, 30);

    // The dataset is closed and its index name cleared before the data is set and the dataset
    // reopened. The First and Last checks below compare against rows[0] and rows.back() of the
    // same query.
    userInfo.Close();
    userInfo.IndexName.clear();
    userInfo.SetData(client->RemGetData(db(), sql));
    userInfo.Open();

    // The same SQL, run directly on the server, gives the reference rows. ASSERT_GT requires more
    // than one row, so First and Last land on different records and the two checks are distinct.
    const auto rows = server->query(str(sql));
    ASSERT_EQ(userInfo.RecordCount(), static_cast<int>(rows.size()));
    ASSERT_GT(rows.size(), 1u);
    userInfo.First();
    EXPECT_EQ(userId->AsInteger(), std::stoi(*rows[0][0]));
    EXPECT_EQ(str(loginId->AsString()), *rows[0][1]);
    userInfo.Last();
    EXPECT_EQ(userId->AsInteger(), std::stoi(*rows.back()[0]));
}

// On an owning client, a dataset from RemGetDataSet lives only until the command's next run: the
// second call destroys the first dataset, and freeing the client destroys the second. The
// connection stays open throughout.
TEST_F(ServerMethodsTest, RemGetDataSetIsFreedAtTheCommandsNextRun) {
    const QString sql = "select UserID, LoginID from UserInfo order by UserID";
    TCustomSQLDataSet *first = client->RemGetDataSet(db(), sql);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->Active());
    // The record count and the first UserID are checked against the server's own count and min,
    // which matches the query's order by UserID.
    EXPECT_EQ(first->RecordCount(), std::stoi(server->scalar("select count(*) from UserInfo")));
    EXPECT_EQ(first->FieldByName("UserID")->AsInteger(), std::stoi(server->scalar("select min(UserID) from UserInfo")));

    bool freed = false;
    // The flag is set from the destroyed signal, so the deletion is seen without the test
    // dereferencing the freed pointer afterwards.
    QObject::connect(first, &QObject::destroyed, [&] { freed = true; });
    TCustomSQLDataSet *second = client->RemGetDataSet(db(), "select 1 as One");
    EXPECT_TRUE(freed);
    EXPECT_EQ(second->FieldByName("One")->AsInteger(), 1);

    bool secondFreed = false;
    QObject::connect(second, &QObject::destroyed, [&] { secondFreed = true; });
    client.reset(); // freeing the client frees its commands and their datasets
    EXPECT_TRUE(secondFreed);
    EXPECT_TRUE(connection.Connected());
}

// With the ownership flag set to false, each dataset belongs to the caller. Both datasets stay
// readable after the second run, and unique_ptr frees them when the test ends.
TEST_F(ServerMethodsTest, RemGetDataSetBelongsToTheCallerWithoutInstanceOwnership) {
    TServerMethods1Client notOwner(connection.DBXConnection(), false);
    std::unique_ptr<TCustomSQLDataSet> first(notOwner.RemGetDataSet(db(), "select 1 as One"));
    std::unique_ptr<TCustomSQLDataSet> second(notOwner.RemGetDataSet(db(), "select 2 as Two"));
    EXPECT_EQ(first->FieldByName("One")->AsInteger(), 1); // still alive after the next run
    EXPECT_EQ(second->FieldByName("Two")->AsInteger(), 2);
}

// Two update statements, for the highest and the lowest plain-account UserID, are sent as one
// batch with a count of 2. The reply must start with the title that was passed in and mention the
// count, and both rows must read back with the new state.
TEST_F(ServerMethodsTest, RemExeSqlCmdRunsTheBatchAndReturnsTheServersText) {
    const std::string id1 = server->scalar("select max(UserID) from UserInfo where UserType='普通帐户'");
    const std::string id2 = server->scalar("select min(UserID) from UserInfo where UserType='普通帐户'");
    const QVariant batch = VarArrayOf({
        qstr("update UserInfo set CurState='获得派位' where UserID=" + id1),
        qstr("update UserInfo set CurState='获得派位' where UserID=" + id2),
    });
    // Pre-filled so that the checks below show the text was replaced by this call's reply.
    QString message = "left by an earlier call";
    EXPECT_TRUE(client->RemExeSqlCmd(db(), "更新派位状态", batch, 2, message));
    EXPECT_TRUE(message.startsWith("更新派位状态")) << str(message);
    EXPECT_TRUE(message.contains('2')) << str(message);
    EXPECT_EQ(server->scalar("select CurState from UserInfo where UserID=" + id1), "获得派位");
    EXPECT_EQ(server->scalar("select CurState from UserInfo where UserID=" + id2), "获得派位");
}

// Saves three settings for the manager account. The rows are read back ordered by SetName, so
// rows[0] is PrintTitle, rows[1] is ShakNum and rows[2] is ShakSpeed, matching the values passed
// in the third, first and second positions.
TEST_F(ServerMethodsTest, RemEditSystemSetStoresTheThreeValuesAsText) {
    const std::string manager = server->scalar("select UserID from UserInfo where LoginID='Admin'");
    QString message;
    EXPECT_TRUE(client->RemEditSystemSet(db(), qstr(manager), VarArrayOf({"007", "2", "测试标题"}), 3, message))
        << str(message);
    EXPECT_FALSE(message.isEmpty());
    const auto rows = server->query("select SetName, StartValue from SystemSet where ManUserID=" + manager +
                                    " and SetName in ('ShakNum','ShakSpeed','PrintTitle') order by SetName");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(*rows[0][1], "测试标题");
    EXPECT_EQ(*rows[1][1], "007"); // a text that looks like a number stays a text
    EXPECT_EQ(*rows[2][1], "2");
}

// Runs create, backup, compact and delete in turn against the server's data directory. Each
// success shows up as a .db file appearing or vanishing and as a message that names the database.
// Both files made here are deleted at the end.
TEST_F(ServerMethodsTest, DatabasesAreCreatedBackedUpCompactedAndDeleted) {
    namespace fs = std::filesystem;
    const fs::path dir = server->dataDir();
    QString message;

    EXPECT_TRUE(client->RemCreateAccDB(db(), "Made1", message)) << str(message);
    EXPECT_TRUE(fs::exists(dir / "Made1.db"));
    EXPECT_TRUE(message.contains("Made1")) << str(message);

    EXPECT_TRUE(client->RemBackupAccDB(db(), db(), "Copy1", message)) << str(message);
    EXPECT_TRUE(fs::exists(dir / "Copy1.db"));
    EXPECT_TRUE(message.contains("Copy1")) << str(message);

    EXPECT_TRUE(client->RemCompacAccDB(db(), "Copy1", message)) << str(message);
    EXPECT_TRUE(message.contains("Copy1")) << str(message);

    for (const char *name : {"Made1", "Copy1"}) {
        EXPECT_TRUE(client->RemDeleteAccDB(db(), name, message)) << str(message);
        EXPECT_FALSE(fs::exists(dir / (std::string(name) + ".db")));
    }
}

// Each case must return false and replace "before" with a non-empty text. The last two checks
// confirm that the name with a path wrote no file beside the data directory and that the refused
// backup made no Other.db.
TEST_F(ServerMethodsTest, DatabaseManagementRefusalsReturnFalseWithTheText) {
    namespace fs = std::filesystem;
    struct Case {
        const char *what;
        std::function<bool(QString &)> run;
    };
    const std::vector<Case> cases{
        {"create a name with a path", [&](QString &m) { return client->RemCreateAccDB(db(), "../Escape", m); }},
        {"create an existing one", [&](QString &m) { return client->RemCreateAccDB(db(), db(), m); }},
        {"delete a missing one", [&](QString &m) { return client->RemDeleteAccDB(db(), "Missing", m); }},
        {"back up a missing one", [&](QString &m) { return client->RemBackupAccDB(db(), "Missing", "Other", m); }},
        {"back up onto an existing one", [&](QString &m) { return client->RemBackupAccDB(db(), db(), db(), m); }},
        {"compact a missing one", [&](QString &m) { return client->RemCompacAccDB(db(), "Missing", m); }},
    };
    for (const Case &c : cases) {
        QString message = "before";
        EXPECT_FALSE(c.run(message)) << c.what;
        EXPECT_NE(message, "before") << c.what;
        EXPECT_FALSE(message.isEmpty()) << c.what;
    }
    EXPECT_FALSE(fs::exists(server->dataDir().parent_path() / "Escape.db"));
    EXPECT_FALSE(fs::exists(server->dataDir() / "Other.db"));
}

// --- commands are made once ------------------------------------------------------

TEST_F(ServerMethodsTest, TheSecondCallMakesAndPreparesNoNewCommand) {
    // Each method is called twice in a row. After its first call, the created and prepared counts
    // rise by one; after its second call, they do not move. So each method makes and prepares one
    // command and reuses it. The arguments only need to run without throwing, since only the
    // counters are measured.
    QString m;
    const QVariant none = VarArrayOf({});
    const std::vector<std::pair<const char *, std::function<void()>>> methods{
        {"RemGetValues", [&] { client->RemGetValues(db(), "select 1 as A", "A"); }},
        {"RemGetDataSet", [&] { client->RemGetDataSet(db(), "select 1 as A"); }},
        {"RemGetData", [&] { client->RemGetData(db(), "select 1 as A"); }},
        {"RemExeSqlCmd", [&] { client->RemExeSqlCmd(db(), "T", none, 0, m); }},
        {"RemEditSystemSet", [&] { client->RemEditSystemSet(db(), "x", none, 0, m); }},
        {"RemLoginCheck", [&] { client->RemLoginCheck(m); }},
        {"RemCreateAccDB", [&] { client->RemCreateAccDB(db(), "../no", m); }},
        {"RemDeleteAccDB", [&] { client->RemDeleteAccDB(db(), "Missing", m); }},
        {"RemBackupAccDB", [&] { client->RemBackupAccDB(db(), "Missing", "Other", m); }},
        {"RemCompacAccDB", [&] { client->RemCompacAccDB(db(), "Missing", m); }},
    };
    // The fixture's client has made no command before the loop, so the number of methods run so
    // far is the expected total.
    int made = 0;
    for (const auto &[name, call] : methods) {
        call();
        ++made;
        EXPECT_EQ(dbx().CommandsCreated(), made) << name << ", first call";
        EXPECT_EQ(dbx().CommandsPrepared(), made) << name << ", first call";
        call();
        EXPECT_EQ(dbx().CommandsCreated(), made) << name << ", second call";
        EXPECT_EQ(dbx().CommandsPrepared(), made) << name << ", second call";
    }
}

// --- refusals and failures -------------------------------------------------------

TEST_F(ServerMethodsTest, RefusedBatchesReturnFalseWithTheTextAndChangeNothing) {
    // The highest UserID and its current state. Every case must leave that state as it was. In the
    // first case the valid update comes before a failing statement, so an unchanged state shows
    // that the whole batch was undone.
    const std::string id = server->scalar("select max(UserID) from UserInfo");
    const std::string state = server->scalar("select CurState from UserInfo where UserID=" + id);
    const QString update = qstr("update UserInfo set CurState='未获得派位' where UserID=" + id);
    struct Case {
        const char *what;
        QVariant batch;
        int count;
    };
    const std::vector<Case> cases{
        {"failing second statement", VarArrayOf({update, "update NoSuchTable set x=1"}), 2},
        {"count above the array's length", VarArrayOf({update}), 2},
        {"negative count", VarArrayOf({update}), -1},
        {"element that is not a text", QVariantList{update, 5}, 2},
    };
    // Each refusal must come back as false, without an exception, and with a reply that starts
    // with the given title.
    for (const Case &c : cases) {
        QString message = "before";
        bool ok = true;
        EXPECT_NO_THROW(ok = client->RemExeSqlCmd(db(), "更新派位状态", c.batch, c.count, message)) << c.what;
        EXPECT_FALSE(ok) << c.what;
        EXPECT_TRUE(message.startsWith("更新派位状态")) << c.what << ": " << str(message);
        EXPECT_EQ(server->scalar("select CurState from UserInfo where UserID=" + id), state) << c.what;
    }
}

// A failing query throws TDBXError whose text names the table, and a column that is not in the
// result also throws. Afterwards the same client still answers normally, so a server error does
// not leave the client unusable.
TEST_F(ServerMethodsTest, AServerErrorRaisesItsTextAndTheClientStaysUsable) {
    try {
        client->RemGetData(db(), "select * from NoSuchTable");
        FAIL() << "a failing query returned data";
    } catch (const TDBXError &e) {
        EXPECT_TRUE(e.Message().contains("NoSuchTable")) << str(e.Message());
    }
    EXPECT_THROW(client->RemGetValues(db(), "select 1 as A", "B"), TDBXError);
    EXPECT_EQ(client->RemGetValues(db(), "select 1 as A", "A"), "1");
    EXPECT_NE(client->RemGetData(db(), "select 1 as A"), nullptr);
}

// The server is started with refuseSignIn set. RemLoginCheck must then return false without
// throwing, and the message must be exactly the server's refusal text.
TEST(ServerMethodsSignIn, RefusedSignInReturnsFalseWithTheServersText) {
    const std::string refusal = "系统维护中，请稍后再登录。";
    ServerOptions options = withApplicants(1);
    options.refuseSignIn = refusal;
    ServerProcess server(options);
    TSQLConnection connection;
    open(connection, server.port());
    TServerMethods1Client client(connection.DBXConnection());
    QString message;
    bool ok = true;
    EXPECT_NO_THROW(ok = client.RemLoginCheck(message));
    EXPECT_FALSE(ok);
    EXPECT_EQ(str(message), refusal);
}

TEST(ServerMethodsLostServer, ACallAfterTheServerWentAwayRaisesAndKeepsTheText) {
    ServerProcess server(withApplicants(1));
    TSQLConnection connection;
    open(connection, server.port());
    TServerMethods1Client client(connection.DBXConnection());
    const QString db = qstr(server.database());
    QString message;
    // A successful call stores its reply in before. The later failing calls must leave the message
    // argument equal to it.
    ASSERT_TRUE(client.RemExeSqlCmd(db, "T", VarArrayOf({"select 1"}), 1, message));
    const QString before = message;

    // After the kill, the call throws and the connection reports Broken. A second call on the same
    // connection also throws, even though it is a different method.
    server.kill();
    EXPECT_THROW(client.RemExeSqlCmd(db, "T", VarArrayOf({"select 1"}), 1, message), TDBXError);
    EXPECT_EQ(message, before);
    EXPECT_TRUE(connection.DBXConnection()->Broken());
    EXPECT_THROW(client.RemLoginCheck(message), TDBXError); // a broken connection stays broken
    EXPECT_EQ(message, before);

    // As a new sign-in attempt does: close, reopen, new client.
    server.start();
    // As with a new sign-in, Close and Open make a new link. The old client is set aside, and a
    // new client built on the reopened connection signs in.
    connection.Close();
    connection.Open();
    TServerMethods1Client again(connection.DBXConnection());
    EXPECT_TRUE(again.RemLoginCheck(message));
}

// A server that stops answering (here: stopped with SIGSTOP) fails the call
// after the connection's reply time limit, as a lost connection does; the
// connection is broken from then on, so an answer that comes late is never
// taken for the reply to a later call.
TEST(ServerMethodsHungServer, ACallPastTheReplyTimeLimitFailsAsALostConnection) {
    ServerProcess server(withApplicants(1));
    TSQLConnection connection;
    configure(connection, "127.0.0.1", server.port());
    // CommunicationTimeout "400" sets the reply time limit to 400 ms, as ReplyTimeout confirms;
    // the failure text below states it as 0.4 seconds.
    connection.Params().SetValues("CommunicationTimeout", "400");
    connection.Open();
    EXPECT_EQ(connection.DBXConnection()->ReplyTimeout(), std::chrono::milliseconds(400));
    TServerMethods1Client client(connection.DBXConnection());
    const QString db = qstr(server.database());
    const QString countSql = "select count(*) as n from UserInfo";
    // A working call before the server is stopped shows that the link itself is sound.
    ASSERT_EQ(client.RemGetValues(db, countSql, "n"), "3");
    QString message = "before";

    // The server goes on however the test ends; a call still waiting after
    // 10 s gets its answer then, so that a missing limit fails the test
    // instead of hanging it.
    std::promise<void> answered;
    // The watchdog waits up to 10 s on the future and then sends SIGCONT either way. When the test
    // finishes sooner, Join fulfils the promise, which wakes the watchdog early, so the server is
    // resumed before the thread is joined.
    std::thread watchdog([&server, done = answered.get_future()] {
        done.wait_for(std::chrono::seconds(10));
        server.signal(SIGCONT);
    });
    // Join's destructor runs on every way out of the test body, including the return after a
    // failed ASSERT. It fulfils the promise and joins the watchdog; a std::thread that is still
    // joinable when destroyed would call std::terminate. Join is declared after watchdog, so it is
    // destroyed first.
    struct Join {
        std::promise<void> &answered;
        std::thread &watchdog;
        ~Join() { answered.set_value(); watchdog.join(); }
    } join{answered, watchdog};

    // The wait is timed from just before the call. It must be at least the 400 ms limit and under
    // 5 s, well below the watchdog's 10 s, so the limit, not the watchdog, is what ended it.
    server.signal(SIGSTOP);
    const auto started = std::chrono::steady_clock::now();
    try {
        // The call is a write (a delete), so the timeout text says that its outcome cannot be
        // confirmed, and message keeps "before".
        client.RemExeSqlCmd(db, "T", VarArrayOf({"delete from UserInfo where LoginID='Guest'"}), 1, message);
        FAIL() << "the call to a stopped server returned";
    } catch (const TDBXError &e) {
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_GE(waited, std::chrono::milliseconds(400));
        EXPECT_LT(waited, std::chrono::seconds(5));
        EXPECT_EQ(str(e.Message()), "服务器在0.4秒内没有应答，已断开与服务器的连接，"
                                    "无法确认这项操作是否已在服务器上完成。"
                                    "请检查服务器是否正常运行，然后重新启动本程序并登录，核对这项操作的结果");
    }
    EXPECT_EQ(message, "before");
    EXPECT_TRUE(connection.DBXConnection()->Broken());

    // Once the server runs again its late answer is not read as the next reply:
    // the connection stays broken and every call raises at once.
    server.signal(SIGCONT);
    // Both calls fail with the not-sent read text. The late answer that can arrive after SIGCONT
    // is therefore never taken as the reply to either call.
    for (int i = 0; i < 2; ++i) {
        try {
            client.RemGetValues(db, countSql, "n");
            FAIL() << "a call on the timed-out connection went through";
        } catch (const TDBXError &e) {
            // Not sent: a read on the broken connection.
            EXPECT_EQ(str(e.Message()), "与服务器的连接已断开。请检查网络和服务器是否正常运行，然后重新启动本程序并登录");
        }
    }

    // A new connection (a new sign-in) works again.
    connection.Close();
    connection.Open();
    TServerMethods1Client again(connection.DBXConnection());
    EXPECT_TRUE(again.RemLoginCheck(message));
}

TEST(ServerMethodsHungServer, TheReplyTimeLimitIsAConnectionParameter) {
    ServerProcess server(withApplicants(1));
    // An empty value gives the default of 60000 ms, and " 1500 ", with spaces around it, reads as
    // 1500.
    for (const auto &[value, expected] : std::vector<std::pair<QString, int>>{{"", 60000}, {" 1500 ", 1500}}) {
        TSQLConnection connection;
        configure(connection, "127.0.0.1", server.port());
        connection.Params().SetValues("CommunicationTimeout", value);
        connection.Open();
        EXPECT_EQ(connection.DBXConnection()->ReplyTimeout(), std::chrono::milliseconds(expected)) << str(value);
    }
    // Zero, negative, non-numeric and fractional values make Open throw TDBXError and leave the
    // connection closed.
    for (const QString value : {"0", "-5", "abc", "1.5"}) {
        TSQLConnection connection;
        configure(connection, "127.0.0.1", server.port());
        connection.Params().SetValues("CommunicationTimeout", value);
        EXPECT_THROW(connection.Open(), TDBXError) << str(value);
        EXPECT_FALSE(connection.Connected());
    }
}

// A peer that takes one request whole and hangs up without answering: a
// server that carried the request out and died before its answer left.
class HangUpPeer {
public:
    // listenOnLoopback fills m_port while m_listen is initialised. m_port is declared first, so
    // its default of 0 is applied before that write and does not overwrite it.
    HangUpPeer() : m_listen(qv::test::listenOnLoopback(m_port)) {
        // The thread accepts a single connection and reads one whole frame. The Socket's
        // destructor then closes it without a reply. A failing accept, for example after the
        // destructor's shutdown, simply ends the thread.
        m_thread = std::thread([this] {
            const int conn = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) return;
            qv::protocol::Socket socket(conn); // closed when the request is read
            try {
                socket.receiveFrame();
            } catch (const std::exception &) {
                // the client went first
            }
        });
    }
    // Shutting down the listening socket wakes an accept that is still blocked, so join returns
    // even when no client connected. The descriptor is closed only after join, once the thread can
    // no longer use it.
    ~HangUpPeer() {
        ::shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        ::close(m_listen);
    }
    std::uint16_t port() const { return m_port; }

private:
    std::uint16_t m_port = 0;
    int m_listen = -1;
    std::thread m_thread;
};

// A connection that breaks during a call: the call fails with a message in
// the manager's language that says what to do. Whether the server carried
// a write out cannot be known (it may have died right after its commit), so
// the message does not claim either; a read changed nothing.
TEST(ServerMethodsLostServer, TheLostConnectionMessageSaysWhatToDo) {
    // The two texts differ by the kind of call: a read says only that the link broke and what to
    // do, while a write adds that its outcome cannot be confirmed and asks for its result to be
    // checked.
    const std::string lostRead = "与服务器的连接已中断。请检查网络和服务器是否正常运行，然后重新启动本程序并登录";
    const std::string lostWrite = "与服务器的连接已中断，无法确认这项操作是否已在服务器上完成。"
                                  "请检查网络和服务器是否正常运行，然后重新启动本程序并登录，核对这项操作的结果";
    {
        // The server is killed after a successful sign-in. RemLoginCheck is a read, so the
        // expected text is lostRead.
        ServerProcess server(withApplicants(1));
        TSQLConnection connection;
        open(connection, server.port());
        TServerMethods1Client client(connection.DBXConnection());
        QString message;
        ASSERT_TRUE(client.RemLoginCheck(message));
        server.kill();
        try {
            client.RemLoginCheck(message);
            FAIL() << "a call to a killed server returned";
        } catch (const TDBXError &e) {
            EXPECT_EQ(str(e.Message()), lostRead);
        }
    }
    {
        // The peer reads the write request whole and hangs up. RemExeSqlCmd must then fail with
        // lostWrite, leave message as it was, and leave the connection Broken.
        HangUpPeer peer;
        TSQLConnection connection;
        open(connection, peer.port());
        TServerMethods1Client client(connection.DBXConnection());
        QString message = "before";
        try {
            client.RemExeSqlCmd("Tesquor", "更新派位状态", VarArrayOf({"update UserInfo set CurState='获得派位'"}), 1,
                                message);
            FAIL() << "a call whose answer never came returned";
        } catch (const TDBXError &e) {
            EXPECT_EQ(str(e.Message()), lostWrite);
        }
        EXPECT_EQ(message, "before");
        EXPECT_TRUE(connection.DBXConnection()->Broken());
    }
}

// --- answers no real server gives -------------------------------------------------

// An answer that does not fit the call is told in plain words, without the
// names of methods or parameters.
TEST(ServerMethodsOddAnswers, AreToldInPlainWords) {
    // Each case reshapes the echo peer's reply before it is sent: an empty result where data was
    // asked for, an integer where text is expected, and one parameter value too few. Each call
    // must throw TDBXError with exactly the given text.
    struct Case {
        EchoPeer::Reshape reshape;
        std::function<void(TServerMethods1Client &)> call;
        std::string message;
    };
    const std::vector<Case> cases{
        {[](qv::protocol::Response &r) { r.result = Wire(); },
         [](TServerMethods1Client &c) { c.RemGetData("D", "Q"); },
         "服务器的应答中没有所要的数据，这项操作没有完成。请检查服务器是否正常运行，然后重试"},
        {[](qv::protocol::Response &r) { r.result = Wire(12); },
         [](TServerMethods1Client &c) { c.RemGetValues("D", "Q", "F"); },
         "服务器的应答中有一个值的类型不对（应为文本，实为整数）"},
        {[](qv::protocol::Response &r) { r.params.pop_back(); },
         [](TServerMethods1Client &c) { c.RemGetValues("D", "Q", "F"); },
         "服务器的应答中有2个参数值，应为3个"},
    };
    for (const Case &c : cases) {
        // A fresh peer, connection and client for each case, so a connection broken by one case
        // cannot affect the next.
        qv::test::EchoPeer peer(c.reshape);
        TSQLConnection connection;
        open(connection, peer.port());
        TServerMethods1Client client(connection.DBXConnection());
        try {
            c.call(client);
            ADD_FAILURE() << "the call returned; expected " << c.message;
        } catch (const TDBXError &e) {
            EXPECT_EQ(str(e.Message()), c.message);
        }
    }
}

// --- the requests on the wire ----------------------------------------------------

TEST(ServerMethodsWire, EachMethodSendsItsArgumentsInOrdinalOrder) {
    qv::test::EchoPeer peer;
    TSQLConnection connection;
    open(connection, peer.port());
    TServerMethods1Client client(connection.DBXConnection());
    // m starts as "in", and each call with a message argument sends m's current value. The peer
    // answers "reply N", where N is the call's position counting from 1. So RemExeSqlCmd, the
    // fourth call, sends "in" and gets "reply 4"; RemEditSystemSet, the fifth, sends "reply 4";
    // and ten calls leave "reply 10".
    QString m = "in";
    const QVariant batch = VarArrayOf({"s1", "s2"});
    // The wire form expected for batch: an Array of the two texts, in VarArrayOf order.
    const auto batchWire = Wire(qv::protocol::Array{Wire("s1"), Wire("s2")});

    struct Case {
        std::function<void()> call;
        std::string method;
        std::vector<Wire> params;
    };
    // Each call sends "in" or, once a call has run, the previous call's reply.
    const std::vector<Case> cases{
        {[&] { EXPECT_EQ(client.RemGetValues("D", "Q", "F"), "value"); }, "RemGetValues", {"D", "Q", "F"}},
        {[&] { EXPECT_EQ(client.RemGetDataSet("D", "Q")->FieldByName("UserID")->AsInteger(), 7); },
         "RemGetDataSet", {"D", "Q"}},
        {[&] { EXPECT_EQ(client.RemGetData("D", "Q")->rows.size(), 1u); }, "RemGetData", {"D", "Q"}},
        {[&] { EXPECT_TRUE(client.RemExeSqlCmd("D", "T", batch, 5, m)); }, "RemExeSqlCmd",
         {"D", "T", batchWire, 5, "in"}},
        {[&] { EXPECT_TRUE(client.RemEditSystemSet("D", "12", batch, 2, m)); }, "RemEditSystemSet",
         {"D", "12", batchWire, 2, "reply 4"}},
        {[&] { EXPECT_TRUE(client.RemLoginCheck(m)); }, "RemLoginCheck", {"reply 5"}},
        {[&] { EXPECT_TRUE(client.RemCreateAccDB("D", "N", m)); }, "RemCreateAccDB", {"D", "N", "reply 6"}},
        {[&] { EXPECT_TRUE(client.RemDeleteAccDB("D", "N", m)); }, "RemDeleteAccDB", {"D", "N", "reply 7"}},
        {[&] { EXPECT_TRUE(client.RemBackupAccDB("D", "S", "T", m)); }, "RemBackupAccDB",
         {"D", "S", "T", "reply 8"}},
        {[&] { EXPECT_TRUE(client.RemCompacAccDB("D", "N", m)); }, "RemCompacAccDB", {"D", "N", "reply 9"}},
    };
    // All calls run before any request is inspected.
    for (const Case &c : cases) c.call();
    EXPECT_EQ(str(m), "reply 10");

    // The peer keeps the requests in arrival order, one per call. Each carries the method name
    // prefixed with "TServerMethods1." and the arguments in their declared order.
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(requests[i].method, "TServerMethods1." + cases[i].method);
        EXPECT_EQ(requests[i].params, cases[i].params) << cases[i].method;
    }
}

} // namespace
