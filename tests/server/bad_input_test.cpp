// Bad input never takes the server down and never changes the data: after
// each case, a well-formed request on a new connection still succeeds and
// the database is as it was.

#include "tests/server/client.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

namespace qv::test {
namespace {

// Packs n as four bytes, most significant first, the form of a frame's length prefix: 300 (0x12C)
// gives the bytes 0, 0, 1, 0x2C. Each cast keeps only the low eight bits of its shifted value.
std::string header(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// The length counts bytes, not characters, so each three-byte UTF-8 character in json adds 3 to
// it.
std::string frame(const std::string &json) { return header(static_cast<std::uint32_t>(json.size())) + json; }

// Joins the parts as text with no escaping, so params can be any JSON or near-JSON a case needs,
// such as an object, a bare number or a wrong count of elements.
std::string request(const std::string &method, const std::string &params) {
    return frame(R"({"method":")" + method + R"(","params":)" + params + "}");
}

// What the connection must do after the error answer: be closed by the server, or still answer a
// well-formed request.
enum class After { Closed, Usable };

struct Case {
    const char *what;
    std::string bytes;
    After after;
    bool halfClose = false;          // the client stops sending after the bytes
    const char *errorHas = nullptr;  // a text the error must contain
};

// One server serves every case of the suite, started before the first and stopped after the last,
// so a case that crashed it or changed its data fails its own closing checks.
class BadInput : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() { server = new ServerProcess(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static ServerProcess *server;
};
ServerProcess *BadInput::server = nullptr;

// Sends the case's bytes on a raw socket rather than through call, so frames the protocol code
// would never build reach the server. Every case must first draw one framed error answer, and only
// then is its After rule checked.
TEST_P(BadInput, GetsAClearAnswerAndChangesNothing) {
    const Case &c = GetParam();
    const std::string before = snapshot(*server);
    Client raw(*server);
    // MSG_NOSIGNAL makes a send to a connection the server has already closed fail with an error
    // instead of raising SIGPIPE in the test process. All bytes must go out in one call.
    ASSERT_EQ(::send(raw.socket.fd(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()));
    // Without this the server would wait for the rest of the announced frame. The cut-short case
    // announces 100 bytes and sends 10, so only the end of the stream tells the server that no
    // more will follow.
    if (c.halfClose) ::shutdown(raw.socket.fd(), SHUT_WR);

    std::string answer;
    ASSERT_TRUE(raw.socket.receiveFrame(answer)) << "no answer";
    const Response r = protocol::decodeResponse(answer);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
    if (c.errorHas) EXPECT_NE(r.error.find(c.errorHas), std::string::npos) << r.error;

    // A closed connection shows either as receiveFrame returning false or as a ProtocolError when
    // the server reset it, and either one counts.
    if (c.after == After::Closed) {
        std::string more;
        bool closed = false;
        try {
            closed = !raw.socket.receiveFrame(more);
        } catch (const protocol::ProtocolError &) {
            closed = true; // reset
        }
        EXPECT_TRUE(closed);
    } else {
        // The same socket must still serve a sign-in, which shows the server consumed exactly the
        // bad frame and is in step with the next header.
        const Response again = raw.call("RemLoginCheck", {""});
        EXPECT_TRUE(again.ok) << again.error;
    }

    // A new connection, a query of the database and an unchanged snapshot together show that the
    // server survived the case and wrote nothing.
    Client fresh(*server);
    const Response ok = fresh.call("RemGetValues", {"Tesquor", "select count(*) as n from UserInfo", "n"});
    ASSERT_TRUE(ok.ok) << ok.error;
    EXPECT_EQ(ok.result, Value("202"));
    EXPECT_EQ(snapshot(*server), before);
    // The attach and vacuum cases name '../evil.db', so no file of that name may appear in the
    // data directory or in its parent.
    EXPECT_FALSE(std::filesystem::exists(server->dataDir().parent_path() / "evil.db"));
    EXPECT_FALSE(std::filesystem::exists(server->dataDir() / "evil.db"));
}

// A JSON string, quotes included, spliced into params arrays. The batch cases carry a real update,
// so a server that ran one despite its bad argument would change a row and fail the snapshot
// comparison.
const std::string kUpdate = R"("update UserInfo set CurState='获得派位' where UserID=3")";
// SQLite quotes the bad path in its error: a byte that is not UTF-8.
const std::string kBadPathQuery = R"(select json_extract('{}', cast(x'ff' as text)) as v)";

// The first six cases expect the connection closed and the others expect it kept. The limit case
// sends one byte of a frame announced at 64 MiB + 1 = 67,108,865 bytes, so the refusal must come
// from the header alone. 4294967297 is 2^32 + 1, which a cut to 32 bits would turn into 1, the
// batch's real count.
INSTANTIATE_TEST_SUITE_P(
    Table, BadInput,
    ::testing::Values(
        Case{"zero length", header(0), After::Closed},
        Case{"length over the limit", header(64u * 1024u * 1024u + 1u) + "{", After::Closed},
        Case{"frame cut short", header(100) + R"({"method":)", After::Closed, true},
        Case{"not JSON", frame("hello"), After::Closed},
        Case{"not UTF-8", frame("{\"method\":\"TServerMethods1.RemLoginCheck\",\"params\":[\"\xff\xfe\"]}"), After::Closed},
        Case{"JSON not an object", frame(R"(["TServerMethods1.RemLoginCheck",[""]])"), After::Closed},
        // A JSON object read whole leaves the stream in step: answered, not closed.
        Case{"object that is no request", frame(R"({"method":"TServerMethods1.RemLoginCheck"})"), After::Usable},
        Case{"params not an array", frame(R"({"method":"TServerMethods1.RemLoginCheck","params":{"0":""}})"),
             After::Usable},
        Case{"parameter an object but no data packet",
             request("TServerMethods1.RemGetData", R"([{"name":"Tesquor"}, "select 1"])"), After::Usable},
        Case{"integer beyond 64 bits",
             request("TServerMethods1.RemExeSqlCmd", R"(["Tesquor", "t", [)" + kUpdate + R"(], 18446744073709551615, ""])"),
             After::Usable},
        Case{"unknown method", request("TServerMethods1.RemDropEverything", "[]"), After::Usable, false,
             "服务器不认识这项请求（TServerMethods1.RemDropEverything），本次操作未执行，请使用与本服务器版本相符的客户端程序"},
        Case{"method without its class", request("RemLoginCheck", R"([""])"), After::Usable},
        Case{"too few parameters", request("TServerMethods1.RemGetData", R"(["Tesquor"])"), After::Usable, false,
             "这项请求（TServerMethods1.RemGetData）需要2个参数，收到1个，本次操作未执行"},
        Case{"too many parameters", request("TServerMethods1.RemLoginCheck", R"(["", ""])"), After::Usable},
        Case{"query not a text", request("TServerMethods1.RemGetData", R"(["Tesquor", 42])"), After::Usable, false,
             "第2个参数（strSql）应为文本，本次操作未执行"},
        Case{"database null", request("TServerMethods1.RemGetData", R"([null, "select 1"])"), After::Usable},
        Case{"count is a text",
             request("TServerMethods1.RemExeSqlCmd", R"(["Tesquor", "t", [)" + kUpdate + R"(], "1", ""])"),
             After::Usable},
        Case{"count beyond 32 bits",
             request("TServerMethods1.RemExeSqlCmd", R"(["Tesquor", "t", [)" + kUpdate + R"(], 4294967297, ""])"),
             After::Usable},
        Case{"list not an array",
             request("TServerMethods1.RemExeSqlCmd", R"(["Tesquor", "t", )" + kUpdate + R"(, 1, ""])"),
             After::Usable},
        Case{"database name with a slash", request("TServerMethods1.RemGetData", R"(["data/Tesquor", "select 1"])"),
             After::Usable},
        Case{"database name with dots", request("TServerMethods1.RemGetData", R"(["../data/Tesquor", "select 1"])"),
             After::Usable},
        Case{"database that does not exist", request("TServerMethods1.RemGetData", R"(["Nobody", "select 1"])"),
             After::Usable},
        Case{"batch against a bad name",
             request("TServerMethods1.RemExeSqlCmd", R"(["..", "t", [)" + kUpdate + R"(], 1, ""])"), After::Usable},
        Case{"attach", request("TServerMethods1.RemGetData", R"(["Tesquor", "attach database '../evil.db' as e"])"),
             After::Usable},
        Case{"vacuum into a path", request("TServerMethods1.RemGetData", R"(["Tesquor", "vacuum into '../evil.db'"])"),
             After::Usable},
        Case{"directory pragma",
             request("TServerMethods1.RemGetData", R"(["Tesquor", "pragma temp_store_directory='..'"])"),
             After::Usable},
        Case{"journal out of WAL", request("TServerMethods1.RemGetData", R"(["Tesquor", "pragma journal_mode=delete"])"),
             After::Usable, false, "not authorized"},
        Case{"journal mode of the main schema",
             request("TServerMethods1.RemGetValues", R"(["Tesquor", "PRAGMA main.journal_mode = OFF", "journal_mode"])"),
             After::Usable, false, "not authorized"},
        Case{"exclusive locking",
             request("TServerMethods1.RemGetData", R"(["Tesquor", "pragma locking_mode=exclusive"])"),
             After::Usable, false, "not authorized"},
        Case{"error text not UTF-8 in a query",
             request("TServerMethods1.RemGetData", R"(["Tesquor", ")" + kBadPathQuery + R"("])"), After::Usable,
             false, "JSON path error near '\xEF\xBF\xBD'"},
        Case{"error text not UTF-8 in a value",
             request("TServerMethods1.RemGetValues", R"(["Tesquor", ")" + kBadPathQuery + R"(", "v"])"),
             After::Usable, false, "JSON path error near '\xEF\xBF\xBD'"}),
    [](const ::testing::TestParamInfo<Case> &info) {
        // Builds the gtest name from what, with each byte that is not a letter or digit turned
        // into '_': "not UTF-8" gives not_UTF_8. The cast to unsigned char keeps isalnum defined
        // for bytes above 127.
        std::string name;
        for (const char c : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

} // namespace
} // namespace qv::test
