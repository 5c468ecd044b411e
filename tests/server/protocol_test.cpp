// The wire format on its own: values and packets through JSON and back,
// what the decoder refuses, and framing on a socket pair.

#include "protocol/json.h"
#include "protocol/message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sys/socket.h>
#include <thread>

namespace qv::protocol {
namespace {

// Five columns, one of each type, and three rows: all filled (the blob holds a NUL and a 0xFF
// byte), all null, and edge values (a negative integer, 3.0, an empty text and an empty blob).
std::shared_ptr<const Packet> samplePacket() {
    auto p = std::make_shared<Packet>();
    p->columns = {{"UserID", ColumnType::Integer},
                  {"Score", ColumnType::Float},
                  {"UserName", ColumnType::Text},
                  {"UpdateDate", ColumnType::DateTime},
                  {"Photo", ColumnType::Blob}};
    p->rows.push_back({Value(12), Value(1.5), Value("王子涵"), Value("2024-05-01 09:30:00"),
                       Value(std::string("\x00\xff\x10", 3))});
    p->rows.push_back({Value(), Value(), Value(), Value(), Value()});
    p->rows.push_back({Value(std::int64_t{-7}), Value(3.0), Value(""), Value(""), Value(std::string())});
    return p;
}

// The same value goes into both params and result of a successful Response, which is encoded and
// decoded. Both decoded copies must agree, and the result is returned.
Value roundTrip(const Value &v) {
    const Response back = decodeResponse(encodeResponse(Response{true, {v}, v, {}}));
    EXPECT_EQ(back.params.size(), 1u);
    EXPECT_EQ(back.params[0], back.result);
    return back.result;
}

// Covers both int64 limits, a float with no fraction, control characters and an embedded NUL, a
// character outside the BMP and U+2028, nested arrays, and a packet.
TEST(ProtocolValues, SurviveTheRoundTrip) {
    const std::vector<Value> values = {
        Value(),
        Value(true),
        Value(false),
        Value(0),
        Value(std::numeric_limits<std::int64_t>::min()),
        Value(std::numeric_limits<std::int64_t>::max()),
        Value(1.0), // stays a float
        Value(-0.1),
        Value(1e300),
        Value(""),
        Value("更新派位状态"),
        Value("quote \" backslash \\ slash / tab \t newline \n nul " + std::string(1, '\0') + " \x1f end"),
        Value("emoji 😀 and U+2028 \u2028"),
        Value(Array{Value("a"), Value(1), Value(Array{}), Value()}),
        Value(samplePacket()),
    };
    for (const auto &v : values) {
        SCOPED_TRACE(std::string(v.isString() ? v.asString() : "(value)"));
        const Value back = roundTrip(v);
        EXPECT_TRUE(back == v);
        // The variant index is compared on its own, so 1.0 must come back as a double and not an
        // integer.
        EXPECT_EQ(back.data.index(), v.data.index());
    }
}

// Cell [2][1] of the Float column is sent as the integer 3 and must return as the double 3.0.
// Column lookup is case-sensitive: "UserName" is 2, "username" is -1.
TEST(ProtocolValues, PacketCellsComeBackTyped) {
    auto sent = std::make_shared<Packet>(*samplePacket());
    sent->rows[2][1] = Value(3);
    const Value back = roundTrip(Value(std::shared_ptr<const Packet>(sent)));
    const Packet &p = *back.asPacket();
    EXPECT_EQ(p.columnIndex("UserName"), 2);
    EXPECT_EQ(p.columnIndex("username"), -1);
    EXPECT_TRUE(p.rows[0][0].isInt());
    EXPECT_TRUE(p.rows[2][1].isDouble()); // an integer cell of a float column is widened
    EXPECT_EQ(p.rows[2][1].asDouble(), 3.0);
    EXPECT_EQ(p.rows[0][4].asString(), std::string("\x00\xff\x10", 3));
    EXPECT_TRUE(p.rows[1][3].isNull());
}

// Requests are an object of method and params. Failures carry only ok and error. A packet is
// columns with lowercase type names and rows of cells. The blob "hi!" is written as base64 "aGkh",
// and the integer 2 in a float column is written as 2.0.
TEST(ProtocolValues, WireTextIsAsDocumented) {
    const Request r{"TServerMethods1.RemExeSqlCmd", {Value("Tesquor"), Value(Array{Value("x")}), Value(3), Value(true)}};
    EXPECT_EQ(encodeRequest(r), R"({"method":"TServerMethods1.RemExeSqlCmd","params":["Tesquor",["x"],3,true]})");
    EXPECT_EQ(encodeResponse(Response::failure("boom")), R"({"ok":false,"error":"boom"})");
    auto p = std::make_shared<Packet>();
    p->columns = {{"B", ColumnType::Blob}, {"F", ColumnType::Float}};
    p->rows = {{Value(std::string("hi!")), Value(2)}};
    std::string out;
    JsonWriter(out).value(Value(p));
    EXPECT_EQ(out, R"({"columns":[{"name":"B","type":"blob"},{"name":"F","type":"float"}],"rows":[["aGkh",2.0]]})");
}

// Text that is not valid UTF-8 is refused, even with the bad byte after 100 good ones. So are
// infinity and a null packet pointer. Below, a cell whose kind does not fit its column and a row
// longer than the column list are refused too.
TEST(ProtocolValues, EncoderRefusesWhatJsonCannotCarry) {
    const std::vector<Value> bad = {
        Value(std::string("\xc3\x28")),                          // invalid UTF-8 ...
        Value(std::string("ab\xe6\x88")),                        // cut short
        Value(std::string("\xc0\xaf")),                          // overlong
        Value(std::string("\xed\xa0\x80")),                      // a surrogate
        Value(std::string("\xf4\x90\x80\x80")),                  // beyond U+10FFFF
        Value(std::string(100, 'a') + "\xff"),                   // in a long text
        Value(std::numeric_limits<double>::infinity()),
        Value(std::shared_ptr<const Packet>()),
    };
    for (const auto &v : bad) EXPECT_THROW(encodeResponse(Response{true, {}, v, {}}), ProtocolError);

    auto p = std::make_shared<Packet>();
    p->columns = {{"UserID", ColumnType::Integer}};
    p->rows = {{Value("not a number")}};
    EXPECT_THROW(encodeResponse(Response{true, {}, Value(p), {}}), ProtocolError);
    p = std::make_shared<Packet>();
    p->columns = {{"A", ColumnType::Text}};
    p->rows = {{Value("a"), Value("b")}};
    EXPECT_THROW(encodeResponse(Response{true, {}, Value(p), {}}), ProtocolError);
}

// Input that is not one well-formed JSON object throws ProtocolError. 2^64 belongs here because it
// fails while parsing. A parsed object of the wrong shape throws BadRequest, as does 2^64 - 1,
// which parses but does not fit a signed 64-bit integer. BadRequest is caught first, so it is
// counted as such even if it is also a ProtocolError.
TEST(ProtocolDecoder, RefusesMalformedMessages) {
    struct Case {
        const char *what;
        std::string json;
        bool object = true; // parsed as a JSON object: a BadRequest, the stream stays in step
    };
    const std::vector<Case> requests = {
        {"empty", "", false},
        {"not JSON", "hello", false},
        {"truncated", R"({"method":"TServerMethods1.RemLoginCheck","params":[)", false},
        {"not an object", R"(["TServerMethods1.RemLoginCheck",[]])", false},
        {"invalid UTF-8", "{\"method\":\"\xff\",\"params\":[]}", false},
        {"trailing garbage", R"({"method":"x","params":[]} x)", false},
        {"integer beyond the unsigned 64-bit range", R"({"method":"x","params":[18446744073709551616]})", false},
        {"no method", R"({"params":[]})"},
        {"no params", R"({"method":"x"})"},
        {"method not text", R"({"method":1,"params":[]})"},
        {"params not array", R"({"method":"x","params":{}})"},
        {"unknown member", R"({"method":"x","params":[],"id":1})"},
        {"object param", R"({"method":"x","params":[{"a":1}]})"},
        {"integer beyond 64 bits", R"({"method":"x","params":[18446744073709551615]})"},
        {"packet row too short", R"({"method":"x","params":[{"columns":[{"name":"a","type":"text"}],"rows":[[]]}]})"},
        {"packet row too long", R"({"method":"x","params":[{"columns":[],"rows":[[1]]}]})"},
        {"packet cell of wrong type", R"({"method":"x","params":[{"columns":[{"name":"a","type":"integer"}],"rows":[["1"]]}]})"},
        {"packet float in integer", R"({"method":"x","params":[{"columns":[{"name":"a","type":"integer"}],"rows":[[1.5]]}]})"},
        {"packet bad base64", R"({"method":"x","params":[{"columns":[{"name":"a","type":"blob"}],"rows":[["abc"]]}]})"},
        {"packet unknown type", R"({"method":"x","params":[{"columns":[{"name":"a","type":"money"}],"rows":[]}]})"},
        {"packet without rows", R"({"method":"x","params":[{"columns":[]}]})"},
    };
    for (const auto &c : requests) {
        SCOPED_TRACE(c.what);
        try {
            decodeRequest(c.json);
            ADD_FAILURE() << "accepted";
        } catch (const BadRequest &) {
            EXPECT_TRUE(c.object);
        } catch (const ProtocolError &) {
            EXPECT_FALSE(c.object);
        }
    }
    // A response needs a boolean ok. Success must carry a result; failure must carry an error and
    // no result.
    const std::vector<Case> responses = {
        {"ok missing", R"({"params":[],"result":1})"},
        {"ok not Boolean", R"({"ok":1,"params":[],"result":1})"},
        {"success without result", R"({"ok":true,"params":[]})"},
        {"failure without error", R"({"ok":false})"},
        {"failure with result", R"({"ok":false,"error":"e","result":1})"},
    };
    for (const auto &c : responses) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(decodeResponse(c.json), ProtocolError);
    }
}

// Each bad byte becomes one U+FFFD. "ab\xe6\x88" gives two, one per byte of the cut sequence, and
// the surrogate's three bytes give three. In "\xc3\x28" only the lead byte is replaced and '(' is
// kept, since 0x28 is no continuation byte.
TEST(ProtocolText, MendingReplacesEachBadByteAndKeepsTheRest) {
    const std::string r = "\xEF\xBF\xBD"; // U+FFFD
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"near '更新' 😀", "near '更新' 😀"},
        {"near '\xff'", "near '" + r + "'"},
        {"\xc3\x28", r + "("},                 // a lead byte without its continuation
        {"ab\xe6\x88", "ab" + r + r},          // cut short at the end
        {"\xc0\xaf", r + r},                   // overlong
        {"\xed\xa0\x80", r + r + r},          // a surrogate
        {std::string(100, 'a') + "\xff", std::string(100, 'a') + r},
    };
    for (const auto &[in, out] : cases) {
        EXPECT_EQ(toValidUtf8(in), out) << in;
        EXPECT_TRUE(isValidUtf8(toValidUtf8(in)));
    }
}

TEST(ProtocolDecoder, NumbersKeepTheirKind) {
    // Numbers without a decimal point or exponent decode as integers, and 1.0 and 1e2 as doubles.
    // The largest int64 still fits.
    const Request r = decodeRequest(R"({"params":[1, -1, 1.0, 1e2, 9223372036854775807], "method":"m"})");
    ASSERT_EQ(r.params.size(), 5u);
    EXPECT_TRUE(r.params[0].isInt());
    EXPECT_TRUE(r.params[1].isInt());
    EXPECT_TRUE(r.params[2].isDouble());
    EXPECT_TRUE(r.params[3].isDouble());
    EXPECT_EQ(r.params[4].asInt(), std::numeric_limits<std::int64_t>::max());
}

TEST(ProtocolBase64, MatchesTheStandardVectors) {
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}};
    for (const auto &[plain, coded] : vectors) {
        std::string out;
        appendBase64(out, plain);
        EXPECT_EQ(out, coded);
        EXPECT_EQ(decodeBase64(coded), plain);
    }
    // Refused: too little padding, too much padding, data after padding, a character outside the
    // alphabet, and padding at the start.
    for (const char *bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9v!A==", "=Zg="}) EXPECT_THROW(decodeBase64(bad), ProtocolError) << bad;
}

// Framing over a connected pair of sockets.
class Framing : public ::testing::Test {
protected:
    // a is the writing end and b the reading end. Tests call SetUp again to get a fresh pair for
    // each case.
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a = Socket(fds[0]);
        b = Socket(fds[1]);
    }
    void sendRaw(const std::string &bytes) {
        ASSERT_EQ(::send(a.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Builds the four-byte big-endian length prefix: n = 10 gives the bytes 00 00 00 0A.
    static std::string header(std::uint32_t n) {
        return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
    }
    Socket a, b;
};

// Writes run on a thread, since the 3 MiB frame can fill the socket buffer and block until b
// reads. Parts, including an empty one, arrive as one frame. A close between frames makes
// receiveFrame return false rather than throw.
TEST_F(Framing, CarriesFramesWhole) {
    const std::string big(3u * 1024u * 1024u + 5u, 'x');
    std::thread writer([&] {
        a.sendFrame("{}");
        a.sendFrameParts({"{\"a\":", "", "1}"});
        a.sendFrame(big);
        a.close();
    });
    std::string frame;
    ASSERT_TRUE(b.receiveFrame(frame));
    EXPECT_EQ(frame, "{}");
    EXPECT_EQ(b.receiveFrame(), "{\"a\":1}");
    EXPECT_EQ(b.receiveFrame(), big);
    EXPECT_FALSE(b.receiveFrame(frame)); // closed cleanly between frames
    writer.join();
}

// Zero and over-limit lengths are refused. A stream that ends two bytes into the header, or 3 of
// 10 payload bytes in, throws instead of reporting a clean close. sendFrame refuses the same
// lengths.
TEST_F(Framing, RefusesBadLengthsAndCutFrames) {
    struct Case {
        const char *what;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"zero length", header(0)},
        {"over the limit", header(kMaxFrame + 1)},
        {"cut in the header", std::string("\0\0", 2)},
        {"cut in the payload", header(10) + "abc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        sendRaw(c.bytes);
        a.close();
        EXPECT_THROW(b.receiveFrame(), ProtocolError);
    }
    SetUp();
    EXPECT_THROW(a.sendFrame(""), ProtocolError);
    EXPECT_THROW(a.sendFrame(std::string(kMaxFrame + 1, ' ')), ProtocolError);
}

// The check refuses anything over 20000 bytes, so the 50000-byte frame throws FrameRefused. The
// next receive must still return "{}", showing the refused frame was passed over whole.
TEST_F(Framing, ARefusedFrameIsDroppedAndTheStreamStaysInStep) {
    const std::string big(50000, 'x');
    std::thread writer([&] {
        a.sendFrame(big);
        a.sendFrame("{}");
    });
    std::vector<std::size_t> asked;
    const Socket::GrowCheck upTo20k = [&](std::size_t bytes) {
        asked.push_back(bytes);
        return bytes <= 20000;
    };
    std::string frame;
    EXPECT_THROW(b.receiveFrame(frame, upTo20k), FrameRefused);
    ASSERT_TRUE(b.receiveFrame(frame, upTo20k));
    EXPECT_EQ(frame, "{}");
    writer.join();
    // The buffer grew step by step with what arrived, not to the announced length at once.
    ASSERT_GE(asked.size(), 2u);
    EXPECT_LT(asked.front(), big.size());
}

// The 600 ms wait before the first frame must not trip the 300 ms timeout. The three header bytes
// sent afterwards start a frame that never completes, so the second receive must throw
// FrameTimeout.
TEST_F(Framing, AFrameOnceBegunMustArriveWithinTheTimeout) {
    b.setFrameTimeout(std::chrono::milliseconds(300));
    // Waiting for a frame to begin is not limited.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        a.sendFrame("{}");
        sendRaw(std::string("\0\0\0", 3)); // a frame that never finishes
    });
    std::string frame;
    ASSERT_TRUE(b.receiveFrame(frame));
    EXPECT_EQ(frame, "{}");
    EXPECT_THROW(b.receiveFrame(frame), FrameTimeout);
    late.join();
}

} // namespace
} // namespace qv::protocol
