// The connection component, commands and typed values of the DBX layer.

#include "platform/dbx/SqlExpr.h"
#include "tests/dbx/connection_setup.h"
#include "tests/support/server_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSize>

#include <cctype>
#include <chrono>
#include <functional>

namespace {

using qv::test::ServerProcess;

std::string str(const QString &s) { return s.toStdString(); }

// A loopback port on which nothing listens.
int closedPort() {
    // With sin_port left zero, bind lets the kernel choose a free loopback port; getsockname reads
    // the chosen one back, and closing the socket leaves no listener there.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// --- parameters ----------------------------------------------------------------

struct ParamsCase {
    const char *what;
    const char *name;
    const char *value;
    std::vector<const char *> expected;
};

class ParamsTest : public ::testing::TestWithParam<ParamsCase> {};

TEST_P(ParamsTest, SetValuesReplacesAppendsOrRemovesItsLine) {
    const ParamsCase &c = GetParam();
    TSQLConnectionParams params;
    params.Add("DriverName=DataSnap");
    params.Add("HostName=127.0.0.1");
    params.Add("ConnectionString=DriverName=DataSnap");
    params.SetValues(c.name, c.value);
    QStringList expected;
    for (const char *line : c.expected) expected << line;
    EXPECT_EQ(params.Lines(), expected);
    // Values looks the line up by the name as given, so "hostname" must find it too; in the empty
    // cases no line remains and the read yields an empty text.
    EXPECT_EQ(params.Values(c.name), QString(c.value));
}

// Every case starts from the same three lines: a match is replaced where it stands and takes the
// caller's spelling of the name, an unknown name is appended last, an empty value deletes the line
// or changes nothing, and only the first '=' separates name from value.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParamsTest,
    ::testing::Values(
        ParamsCase{"replace", "HostName", "10.0.0.5",
                   {"DriverName=DataSnap", "HostName=10.0.0.5", "ConnectionString=DriverName=DataSnap"}},
        ParamsCase{"name ignores case", "hostname", "10.0.0.5",
                   {"DriverName=DataSnap", "hostname=10.0.0.5", "ConnectionString=DriverName=DataSnap"}},
        ParamsCase{"append", "Port", "211",
                   {"DriverName=DataSnap", "HostName=127.0.0.1", "ConnectionString=DriverName=DataSnap",
                    "Port=211"}},
        ParamsCase{"empty removes", "HostName", "", {"DriverName=DataSnap", "ConnectionString=DriverName=DataSnap"}},
        ParamsCase{"empty on absent name", "Port", "",
                   {"DriverName=DataSnap", "HostName=127.0.0.1", "ConnectionString=DriverName=DataSnap"}},
        ParamsCase{"value with '='", "ConnectionString", "DriverName=X",
                   {"DriverName=DataSnap", "HostName=127.0.0.1", "ConnectionString=DriverName=X"}}),
    [](const auto &info) {
        // Test names may hold only letters, digits and underscores, so every other character
        // becomes '_': "value with '='" becomes "value_with____".
        std::string name = info.param.what;
        for (char &ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// --- opening -------------------------------------------------------------------

class BadPortTest : public ::testing::TestWithParam<const char *> {};

TEST_P(BadPortTest, OpenRaisesNamingThePort) {
    TSQLConnection connection;
    // Only the Port line is set on an otherwise empty connection; Open must raise and leave
    // neither an open connection nor a DBX connection behind.
    connection.Params().SetValues("Port", GetParam());
    try {
        connection.Open();
        FAIL() << "opened with port " << GetParam();
    } catch (const TDBXError &e) {
        // The message must contain the offending text, trimmed of blanks.
        EXPECT_NE(str(e.Message()).find(str(Trim(GetParam()))), std::string::npos) << str(e.Message());
    }
    EXPECT_FALSE(connection.Connected());
    EXPECT_EQ(connection.DBXConnection(), nullptr);
}

// Letters, an inner blank, hex, signs, zero and values past 65535 are all refused.
INSTANTIATE_TEST_SUITE_P(NotAPort, BadPortTest,
                         ::testing::Values("abc", "21 1", "0x10", "+211", "-1", "0", "65536", "123456"));

TEST(Open, PortWithNothingListeningFailsWithinTheConnectTimeout) {
    TSQLConnection connection;
    configure(connection, "127.0.0.1", closedPort());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(connection.Open(), TDBXError);
    // A port with no listener must fail promptly rather than by waiting out ConnectTimeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, TSQLConnection::ConnectTimeout);
    EXPECT_FALSE(connection.Connected());
}

class ServerConnectionTest : public ::testing::Test {
protected:
    // One server process with five applicants serves every test of this suite; it starts before
    // the first test and is stopped after the last.
    static void SetUpTestSuite() { server = std::make_unique<ServerProcess>(withApplicants(5)); }
    static void TearDownTestSuite() { server.reset(); }
    static int port() { return server->port(); }
    static inline std::unique_ptr<ServerProcess> server;
};

TEST_F(ServerConnectionTest, OpenCloseAndReopen) {
    TSQLConnection connection;
    configure(connection, " 127.0.0.1 ", port()); // blanks around the address are dropped
    EXPECT_FALSE(connection.Connected());
    connection.Open();
    ASSERT_TRUE(connection.Connected());
    TDBXConnection *first = connection.DBXConnection();
    ASSERT_NE(first, nullptr);
    connection.Open(); // already open: the same connection
    EXPECT_EQ(connection.DBXConnection(), first);
    connection.Close();
    EXPECT_FALSE(connection.Connected());
    EXPECT_EQ(connection.DBXConnection(), nullptr);
    // Closing a closed connection is allowed and changes nothing; a later Open still succeeds.
    connection.Close();
    connection.Open();
    EXPECT_TRUE(connection.Connected());
}

TEST_F(ServerConnectionTest, WithoutHostNameOpensOnLocalhost) {
    TSQLConnection connection;
    configure(connection, "127.0.0.1", port());
    // Trimming blanks gives an empty text, and an empty value removes the HostName line, so Open
    // runs with no host given and must still reach the local server.
    connection.Params().SetValues("HostName", Trim("   "));
    ASSERT_EQ(connection.Params().IndexOfName("HostName"), -1);
    connection.Open();
    EXPECT_TRUE(connection.Connected());
}

TEST_F(ServerConnectionTest, ServerErrorRaisesItsTextAndTheConnectionStaysUsable) {
    TSQLConnection connection;
    configure(connection, "127.0.0.1", port());
    connection.Open();
    auto bad = connection.DBXConnection()->CreateCommand();
    bad->SetCommandType("DataSnap.ServerMethod");
    bad->SetText("TServerMethods1.NoSuchMethod");
    // An unknown method name still prepares; the error comes only when the server is called.
    bad->Prepare();
    try {
        bad->ExecuteUpdate();
        FAIL() << "an unknown method ran";
    } catch (const TDBXError &e) {
        EXPECT_FALSE(e.Message().isEmpty());
    }
    // A server-side error must not mark the connection broken, so a second command on it can run.
    EXPECT_FALSE(connection.DBXConnection()->Broken());

    auto good = connection.DBXConnection()->CreateCommand();
    good->SetCommandType("DataSnap.ServerMethod");
    good->SetText("TServerMethods1.RemLoginCheck");
    good->Prepare();
    // RemLoginCheck takes one text parameter; after the run the server's result is appended as a
    // second, result-flagged parameter.
    good->Parameters()[0].Value().SetWideString("");
    good->ExecuteUpdate();
    EXPECT_EQ(good->Parameters().Count(), 2);
    EXPECT_TRUE(good->Parameters()[1].IsResult());
    EXPECT_TRUE(good->Parameters()[1].Value().GetBoolean());
    EXPECT_THROW(good->Parameters()[2], TDBXError); // the list is fixed after the first run
}

TEST_F(ServerConnectionTest, CommandThatOutlivesItsConnectionRaisesOnRun) {
    TSQLConnection connection;
    configure(connection, "127.0.0.1", port());
    connection.Open();
    auto command = connection.DBXConnection()->CreateCommand();
    command->SetCommandType("DataSnap.ServerMethod");
    command->SetText("TServerMethods1.RemLoginCheck");
    command->Prepare();
    // The command stays in hand after its connection closes, but running it must raise.
    connection.Close();
    command->Parameters()[0].Value().SetWideString("");
    EXPECT_THROW(command->ExecuteUpdate(), TDBXError);
}

TEST(Command, PrepareRefusesWhatIsNotAServerMethod) {
    ServerProcess server(withApplicants(1));
    TSQLConnection connection;
    configure(connection, "127.0.0.1", server.port());
    connection.Open();
    TDBXConnection &dbx = *connection.DBXConnection();
    // Rejected in turn: a command type other than DataSnap.ServerMethod, a method without its
    // class prefix, an empty text, and a class with no method after the dot.
    const std::vector<std::pair<QString, QString>> cases{
        {"Dbx.SQL", "TServerMethods1.RemLoginCheck"},
        {"DataSnap.ServerMethod", "RemLoginCheck"},
        {"DataSnap.ServerMethod", ""},
        {"DataSnap.ServerMethod", "TServerMethods1."},
    };
    for (const auto &[type, text] : cases) {
        auto command = dbx.CreateCommand();
        command->SetCommandType(type);
        command->SetText(text);
        EXPECT_THROW(command->Prepare(), TDBXError) << str(type) << " " << str(text);
        EXPECT_FALSE(command->IsPrepared());
    }
    // Each CreateCommand counts even when its Prepare fails, so four are created and none
    // prepared.
    EXPECT_EQ(dbx.CommandsCreated(), 4);
    EXPECT_EQ(dbx.CommandsPrepared(), 0);
}

// --- typed values --------------------------------------------------------------

TEST(Value, KeepsTheKindItWasWrittenWith) {
    using qv::protocol::Value;
    // A writer applied to a fresh value, and the wire value it must produce.
    struct Case {
        const char *what;
        std::function<void(TDBXWritableValue &)> write;
        Value expected;
    };
    // Digits written as text stay text, a null variant becomes the empty Value, and variant lists
    // become arrays, nested ones recursively, each element keeping its own kind.
    const std::vector<Case> cases{
        {"digits as text", [](auto &v) { v.SetWideString("42"); }, Value("42")},
        {"empty text", [](auto &v) { v.SetWideString(QString()); }, Value("")},
        {"Chinese text", [](auto &v) { v.SetWideString("更新派位状态"); }, Value("更新派位状态")},
        {"integer", [](auto &v) { v.SetInt32(-7); }, Value(-7)},
        {"Boolean", [](auto &v) { v.SetBoolean(true); }, Value(true)},
        {"variant text", [](auto &v) { v.SetAsVariant(QVariant(QStringLiteral("3"))); }, Value("3")},
        {"variant null", [](auto &v) { v.SetAsVariant(QVariant()); }, Value()},
        {"variant array", [](auto &v) { v.SetAsVariant(VarArrayOf({QStringLiteral("a"), QStringLiteral("10")})); },
         Value(qv::protocol::Array{Value("a"), Value("10")})},
        {"empty variant array", [](auto &v) { v.SetAsVariant(VarArrayOf({})); }, Value(qv::protocol::Array{})},
        {"nested array", [](auto &v) { v.SetAsVariant(QVariantList{1, QVariantList{true, 2.5}}); },
         Value(qv::protocol::Array{Value(1), Value(qv::protocol::Array{Value(true), Value(2.5)})})},
    };
    for (const Case &c : cases) {
        TDBXWritableValue value;
        c.write(value);
        EXPECT_EQ(value.WireValue(), c.expected) << c.what;
    }
}

// Each getter checks the stored kind: the text "1" is neither integer nor Boolean nor reader, and
// an integer is no text.
TEST(Value, ReadingAnotherKindRaises) {
    TDBXWritableValue text;
    text.SetWideString("1");
    EXPECT_THROW(text.GetInt32(), TDBXError);
    EXPECT_THROW(text.GetBoolean(), TDBXError);
    EXPECT_THROW(text.GetDBXReader(true), TDBXError);
    TDBXWritableValue number;
    number.SetInt32(1);
    EXPECT_THROW(number.GetWideString(), TDBXError);
    TDBXWritableValue unsupported;
    // A variant type with no wire kind, here QSize, is refused when set.
    EXPECT_THROW(unsupported.SetAsVariant(QVariant::fromValue(QSize(1, 2))), TDBXError);
}

TEST(Value, ReaderTakesThePacketWhenNotInstanceOwner) {
    auto packet = std::make_shared<qv::protocol::Packet>();
    packet->columns = {{"UserID", qv::protocol::ColumnType::Integer}, {"LoginID", qv::protocol::ColumnType::Text}};
    packet->rows = {{qv::protocol::Value(12), qv::protocol::Value("a")}, {qv::protocol::Value(), qv::protocol::Value("b")}};
    TDBXWritableValue value;
    value.SetAsVariant(VarFromDataPacket(packet));
    // EXPECT_EQ on shared pointers compares addresses, so the variant must carry the very packet,
    // not a copy.
    EXPECT_EQ(VarToDataPacket(value.AsVariant()), packet);

    // With false, the reader takes the packet out of the value, which is null afterwards.
    auto reader = value.GetDBXReader(false);
    EXPECT_TRUE(value.IsNull());
    ASSERT_EQ(reader->ColumnCount(), 2);
    // Column indexes start at zero: index 1 is the second column.
    EXPECT_EQ(reader->ColumnName(1), "LoginID");
    ASSERT_TRUE(reader->Next());
    EXPECT_EQ(reader->Value(0), QVariant(12));
    ASSERT_TRUE(reader->Next());
    // The second row's null UserID reads back as a null variant.
    EXPECT_TRUE(reader->Value(0).isNull());
    EXPECT_FALSE(reader->Next());
    // Next keeps returning false once the rows are used up.
    EXPECT_FALSE(reader->Next());
}

} // namespace
