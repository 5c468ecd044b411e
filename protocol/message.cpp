/*
 * Decodes and encodes request and response frames as JSON. Parsing borrows this thread's simdjson
 * parser through ParserLease, and rootObject checks the size and requires a JSON object.
 * requestFrom or parseResponse then walk its members, rejecting unknown or repeated ones, and a
 * Decoder turns the elements into Values and data packets, counting them against a limit. A
 * request's limit grows with its frame size, and errors found after the frame proved to be an
 * object are rethrown as BadRequest. Responses have no count limit. Encoding writes through
 * JsonWriter and checks the finished text against the frame size limits.
 */
#include "protocol/message.h"

#include "protocol/json.h"

#include <simdjson.h>

#include <limits>
#include <memory>

namespace qv::protocol {
namespace {

namespace dom = simdjson::dom;

// Being [[noreturn]] lets Decoder::value end on a bad call without a return statement.
[[noreturn]] void bad(const std::string &what) { throw ProtocolError(what); }

// One parser per thread, reused so that its buffers are allocated once. Its
// memory grows to about 14 times the largest document it took, so a parser
// that has grown beyond the lease's limit is dropped afterwards: a server
// thread per connection keeps little, a client keeps what its answers need.
class ParserLease {
public:
    // Creates the thread's parser on first use. The elements that parse returns point into that
    // parser's buffers, so callers must finish converting them to Values before the lease is
    // destroyed.
    explicit ParserLease(std::size_t keepLimit) : m_keepLimit(keepLimit) {
        if (!s_parser) s_parser = std::make_unique<dom::parser>();
    }
    ~ParserLease() {
        // Dropping the parser here frees its grown buffers. The next lease on this thread
        // allocates a fresh one.
        if (s_parser->capacity() > m_keepLimit) s_parser.reset();
    }
    dom::element parse(const char *data, std::size_t size, bool padded) {
        dom::element root;
        // The third argument asks simdjson to copy unpadded input into a padded buffer. Padded
        // input is parsed in place.
        const auto error = s_parser->parse(data, size, !padded).get(root);
        if (error == simdjson::UTF8_ERROR) bad("数据不是有效的UTF-8文本");
        // An allocation failure surfaces as std::bad_alloc rather than ProtocolError, so it is not
        // reported as a malformed frame.
        if (error == simdjson::MEMALLOC) throw std::bad_alloc();
        if (error) bad(std::string("数据不是有效的JSON文本（") + simdjson::error_message(error) + "）");
        return root;
    }

private:
    static thread_local std::unique_ptr<dom::parser> s_parser;
    std::size_t m_keepLimit;
};
// Requests are small (SQL texts); answers can be large data packets.
constexpr std::size_t kKeepForRequests = 256u * 1024u;
// Responses may keep up to 16 MiB of parser capacity between calls, while requests keep 256 KiB.
constexpr std::size_t kKeepForResponses = 16u * 1024u * 1024u;
thread_local std::unique_ptr<dom::parser> ParserLease::s_parser;

std::string_view getString(dom::element e, const char *what) {
    // The view points into the parser's buffer, so each caller copies it into a std::string while
    // the lease lives.
    std::string_view s;
    if (e.get_string().get(s)) bad(std::string(what) + "必须是文本");
    return s;
}

// Turns parsed JSON into Values, counting them: a request may hold at most
// a bounded number, so that decoding a frame costs a bounded multiple of it.
class Decoder {
public:
    // m_left counts down from maxValues. m_max is kept only for the error message.
    explicit Decoder(std::size_t maxValues) : m_left(maxValues), m_max(maxValues) {}

    Value value(dom::element e) {
        count(1);
        switch (e.type()) {
        case dom::element_type::NULL_VALUE: return Value();
        case dom::element_type::BOOL: return Value(bool(e.get_bool()));
        case dom::element_type::INT64: return Value(std::int64_t(e.get_int64()));
        // simdjson gives UINT64 only for integers above INT64_MAX, and a Value cannot hold those.
        case dom::element_type::UINT64: bad("整数超出有符号64位整数的范围");
        case dom::element_type::DOUBLE: return Value(double(e.get_double()));
        case dom::element_type::STRING: return Value(std::string(std::string_view(e.get_string())));
        case dom::element_type::ARRAY: {
            dom::array a = e.get_array();
            // Counts the whole array before recursing, so an oversized array fails before any item
            // is decoded. Each item's value call counts 1 again, and ++m_left gives that back.
            // With 10 left, [1,2] leaves 10 - 1 - 2 = 7.
            count(a.size());
            Array out;
            out.reserve(a.size());
            for (dom::element item : a) {
                ++m_left; // counted with the array
                out.push_back(value(item));
            }
            return Value(std::move(out));
        }
        case dom::element_type::OBJECT: return Value(packet(dom::object(e.get_object())));
        }
        bad("未知的JSON值");
    }

    // The params array itself is not counted, only its items. Each item counts once, in the same
    // way as in value.
    std::vector<Value> params(dom::element e) {
        dom::array a;
        if (e.get_array().get(a)) bad("\"params\"必须是数组");
        count(a.size());
        std::vector<Value> out;
        out.reserve(a.size());
        for (dom::element item : a) {
            ++m_left;
            out.push_back(value(item));
        }
        return out;
    }

private:
    void count(std::size_t n) {
        // Subtracting only after the check keeps m_left from wrapping below zero.
        if (n > m_left) bad("数据中的值超过" + std::to_string(m_max) + "个，超出了这些数据的长度所允许的数目");
        m_left -= n;
    }

    std::shared_ptr<const Packet> packet(dom::object object);

    std::size_t m_left;
    const std::size_t m_max;
};

std::shared_ptr<const Packet> Decoder::packet(dom::object object) {
    dom::element columnsElement;
    dom::element rowsElement;
    bool haveColumns = false;
    bool haveRows = false;
    // A packet object must have exactly one "columns" and one "rows" in any order. A repeated key
    // falls into the else branch and throws.
    for (auto field : object) {
        if (field.key == "columns" && !haveColumns) {
            columnsElement = field.value;
            haveColumns = true;
        } else if (field.key == "rows" && !haveRows) {
            rowsElement = field.value;
            haveRows = true;
        } else {
            bad("JSON对象不是数据包（成员\"" + quoted(field.key) + "\"）");
        }
    }
    if (!haveColumns || !haveRows) bad("数据包须有\"columns\"和\"rows\"");

    auto packet = std::make_shared<Packet>();
    dom::array columns;
    if (columnsElement.get_array().get(columns)) bad("数据包的\"columns\"必须是数组");
    // Each column counts as one value toward the limit.
    count(columns.size());
    packet->columns.reserve(columns.size());
    for (dom::element c : columns) {
        dom::object co;
        if (c.get_object().get(co)) bad("数据包的字段必须是JSON对象");
        Column column;
        bool haveName = false;
        bool haveType = false;
        // Each column needs exactly one "name" and one "type", the same way as the packet's
        // members.
        for (auto field : co) {
            if (field.key == "name" && !haveName) {
                column.name = std::string(getString(field.value, "字段名"));
                haveName = true;
            } else if (field.key == "type" && !haveType) {
                column.type = columnTypeFromName(getString(field.value, "字段类型"));
                haveType = true;
            } else {
                bad("数据包的字段中有多余的成员\"" + quoted(field.key) + "\"");
            }
        }
        if (!haveName || !haveType) bad("数据包的字段须有\"name\"和\"type\"");
        packet->columns.push_back(std::move(column));
    }

    dom::array rows;
    if (rowsElement.get_array().get(rows)) bad("数据包的\"rows\"必须是数组");
    count(rows.size());
    const std::size_t width = packet->columns.size();
    packet->rows.reserve(rows.size());
    for (dom::element r : rows) {
        dom::array cells;
        if (r.get_array().get(cells)) bad("数据包的行必须是数组");
        // A row's width must equal the column count exactly. This is checked before the row's
        // cells are counted.
        if (cells.size() != width) {
            bad(cells.size() > width ? "数据包的一行中单元格多于字段" : "数据包的一行中单元格少于字段");
        }
        // A row counts as its width in cells. The cells are decoded directly below, not through
        // value, so nothing else is counted.
        count(width);
        std::vector<Value> row;
        row.reserve(width);
        for (dom::element cell : cells) {
            // row.size() is the index of the cell being decoded, because exactly one Value is
            // added per cell.
            const ColumnType type = packet->columns[row.size()].type;
            if (cell.is_null()) {
                row.emplace_back();
                continue;
            }
            switch (type) {
            case ColumnType::Integer: {
                std::int64_t i;
                // Only a JSON number that simdjson reads as INT64 is accepted. A number written
                // with a fraction or exponent, or one above INT64_MAX, is rejected.
                if (cell.type() != dom::element_type::INT64 || cell.get_int64().get(i))
                    bad("整数字段中有一个单元格不是整数");
                row.emplace_back(i);
                break;
            }
            case ColumnType::Float: {
                double d;
                if (cell.get_double().get(d)) bad("浮点数字段中有一个单元格不是数");
                row.emplace_back(d);
                break;
            }
            case ColumnType::Text:
            case ColumnType::DateTime:
                row.emplace_back(std::string(getString(cell, "文本或日期时间单元格")));
                break;
            case ColumnType::Blob:
                // Blob cells arrive as base64 text and are stored as the decoded bytes. Malformed
                // base64 throws from decodeBase64.
                row.emplace_back(decodeBase64(getString(cell, "二进制单元格")));
                break;
            }
        }
        packet->rows.push_back(std::move(row));
    }
    return packet;
}

constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

void checkSize(std::size_t size) {
    // Both bounds apply to frames received and to encoded frames before sending. An empty frame is
    // refused as well as one over kMaxFrame.
    if (size == 0 || size > kMaxFrame)
        bad("数据长度为" + std::to_string(size) + "字节，不在1到" + std::to_string(kMaxFrame) + "字节之间");
}

dom::object rootObject(ParserLease &lease, const char *data, std::size_t size, bool padded) {
    checkSize(size);
    dom::object root;
    if (lease.parse(data, size, padded).get_object().get(root)) bad("数据不是JSON对象");
    return root;
}

// The request that a parsed JSON object holds.
Request requestFrom(dom::object root, std::size_t maxValues) {
    Decoder decoder(maxValues);
    Request request;
    bool haveMethod = false;
    bool haveParams = false;
    for (auto field : root) {
        if (field.key == "method" && !haveMethod) {
            request.method = std::string(getString(field.value, "\"method\""));
            haveMethod = true;
        } else if (field.key == "params" && !haveParams) {
            request.params = decoder.params(field.value);
            haveParams = true;
        } else {
            bad("请求中有多余的成员\"" + quoted(field.key) + "\"");
        }
    }
    if (!haveMethod) bad("请求缺少\"method\"");
    if (!haveParams) bad("请求缺少\"params\"");
    return request;
}

Request parseRequest(const char *data, std::size_t size, bool padded) {
    ParserLease lease(kKeepForRequests);
    dom::object root = rootObject(lease, data, size, padded);
    // Size, JSON and non-object errors from rootObject stay plain ProtocolError. Only errors after
    // that become BadRequest, which the header says leaves the stream in step.
    try {
        // For example, a 1,600-byte frame may hold 4096 + 1600 / 16 = 4196 values.
        return requestFrom(root, maxRequestValues(size));
    } catch (const ProtocolError &e) {
        throw BadRequest(e.what());
    }
}

Response parseResponse(const char *data, std::size_t size, bool padded) {
    ParserLease lease(kKeepForResponses);
    dom::object root = rootObject(lease, data, size, padded);
    Response response;
    dom::element ok, params, result, error;
    bool haveOk = false, haveParams = false, haveResult = false, haveError = false;
    for (auto field : root) {
        // A member named twice throws here instead of the later occurrence silently replacing the
        // first.
        auto take = [&](dom::element &slot, bool &have) {
            if (have) bad("应答中成员\"" + quoted(field.key) + "\"出现了两次");
            slot = field.value;
            have = true;
        };
        if (field.key == "ok") take(ok, haveOk);
        else if (field.key == "params") take(params, haveParams);
        else if (field.key == "result") take(result, haveResult);
        else if (field.key == "error") take(error, haveError);
        else bad("应答中有多余的成员\"" + quoted(field.key) + "\"");
    }
    // get(response.ok) returns true on error, so a non-boolean "ok" is treated like a missing one.
    if (!haveOk || ok.get_bool().get(response.ok)) bad("应答缺少布尔值\"ok\"");
    Decoder decoder(kUnlimited); // answers come from the server: no count limit
    if (response.ok) {
        // A success must carry params and result and no error. A failure must carry only error.
        if (!haveParams || !haveResult || haveError) bad("成功的应答只能有\"params\"和\"result\"");
        response.params = decoder.params(params);
        response.result = decoder.value(result);
    } else {
        if (!haveError || haveParams || haveResult) bad("失败的应答只能有\"error\"");
        response.error = std::string(getString(error, "\"error\""));
    }
    return response;
}

} // namespace

Response Response::failure(std::string text) {
    Response r;
    r.ok = false;
    r.error = std::move(text);
    return r;
}

std::string encodeRequest(const Request &request) {
    std::string out;
    // The reserve is only a starting size. The string grows as the params are written.
    out.reserve(64 + request.method.size());
    JsonWriter w(out);
    w.raw("{\"method\":");
    w.string(request.method);
    w.raw(",\"params\":[");
    for (std::size_t i = 0; i < request.params.size(); ++i) {
        if (i) w.raw(',');
        w.value(request.params[i]);
    }
    w.raw("]}");
    // An oversized request throws here, before anything is sent.
    checkSize(out.size());
    return out;
}

std::string encodeResponse(const Response &response) {
    std::string out;
    JsonWriter w(out);
    if (!response.ok) {
        w.raw("{\"ok\":false,\"error\":");
        w.string(response.error);
        w.raw('}');
    } else {
        w.raw("{\"ok\":true,\"params\":[");
        for (std::size_t i = 0; i < response.params.size(); ++i) {
            if (i) w.raw(',');
            w.value(response.params[i]);
        }
        w.raw("],\"result\":");
        w.value(response.result);
        w.raw('}');
    }
    checkSize(out.size());
    return out;
}

// For example, 16,000 bytes give 4096 + 1000 = 5096 values.
std::size_t maxRequestValues(std::size_t bytes) { return kMinValuesPerRequest + bytes / kBytesPerValue; }

// A string_view gives no padding guarantee, so simdjson copies the text before parsing.
Request decodeRequest(std::string_view json) { return parseRequest(json.data(), json.size(), false); }
Response decodeResponse(std::string_view json) { return parseResponse(json.data(), json.size(), false); }

Request decodeRequestFrame(const std::string &json) {
    // Spare capacity of at least SIMDJSON_PADDING bytes lets simdjson parse the frame in place
    // without a copy.
    return parseRequest(json.data(), json.size(), json.capacity() - json.size() >= simdjson::SIMDJSON_PADDING);
}
Response decodeResponseFrame(const std::string &json) {
    return parseResponse(json.data(), json.size(), json.capacity() - json.size() >= simdjson::SIMDJSON_PADDING);
}

} // namespace qv::protocol
