#include "protocol/message.h"

#include "protocol/json.h"

#include <simdjson.h>

#include <memory>

namespace qv::protocol {
namespace {

namespace dom = simdjson::dom;

[[noreturn]] void bad(const std::string &what) { throw ProtocolError(what); }

// One parser per thread, reused so that its buffers are allocated once. Its
// memory grows to about 14 times the largest document it took, so a parser
// that has grown beyond the lease's limit is dropped afterwards: a server
// thread per connection keeps little, a client keeps what its answers need.
class ParserLease {
public:
    explicit ParserLease(std::size_t keepLimit) : m_keepLimit(keepLimit) {
        if (!s_parser) s_parser = std::make_unique<dom::parser>();
    }
    ~ParserLease() {
        if (s_parser->capacity() > m_keepLimit) s_parser.reset();
    }
    dom::element parse(const char *data, std::size_t size, bool padded) {
        dom::element root;
        const auto error = s_parser->parse(data, size, !padded).get(root);
        if (error) bad(std::string("the message is not valid UTF-8 JSON: ") + simdjson::error_message(error));
        return root;
    }

private:
    static thread_local std::unique_ptr<dom::parser> s_parser;
    std::size_t m_keepLimit;
};
// Requests are small (SQL texts); answers can be large data packets.
constexpr std::size_t kKeepForRequests = 256u * 1024u;
constexpr std::size_t kKeepForResponses = 16u * 1024u * 1024u;
thread_local std::unique_ptr<dom::parser> ParserLease::s_parser;

std::string_view getString(dom::element e, const char *what) {
    std::string_view s;
    if (e.get_string().get(s)) bad(std::string(what) + " must be a text");
    return s;
}

Value toValue(dom::element e);

std::shared_ptr<const Packet> toPacket(dom::object object) {
    dom::element columnsElement;
    dom::element rowsElement;
    bool haveColumns = false;
    bool haveRows = false;
    for (auto field : object) {
        if (field.key == "columns" && !haveColumns) {
            columnsElement = field.value;
            haveColumns = true;
        } else if (field.key == "rows" && !haveRows) {
            rowsElement = field.value;
            haveRows = true;
        } else {
            bad("a JSON object that is not a data packet (member \"" + std::string(field.key) + "\")");
        }
    }
    if (!haveColumns || !haveRows) bad("a data packet needs both \"columns\" and \"rows\"");

    auto packet = std::make_shared<Packet>();
    dom::array columns;
    if (columnsElement.get_array().get(columns)) bad("a data packet's \"columns\" must be an array");
    packet->columns.reserve(columns.size());
    for (dom::element c : columns) {
        dom::object co;
        if (c.get_object().get(co)) bad("a data packet column must be an object");
        Column column;
        bool haveName = false;
        bool haveType = false;
        for (auto field : co) {
            if (field.key == "name" && !haveName) {
                column.name = std::string(getString(field.value, "a column name"));
                haveName = true;
            } else if (field.key == "type" && !haveType) {
                column.type = columnTypeFromName(getString(field.value, "a column type"));
                haveType = true;
            } else {
                bad("unexpected member \"" + std::string(field.key) + "\" in a data packet column");
            }
        }
        if (!haveName || !haveType) bad("a data packet column needs \"name\" and \"type\"");
        packet->columns.push_back(std::move(column));
    }

    dom::array rows;
    if (rowsElement.get_array().get(rows)) bad("a data packet's \"rows\" must be an array");
    const std::size_t width = packet->columns.size();
    packet->rows.reserve(rows.size());
    for (dom::element r : rows) {
        dom::array cells;
        if (r.get_array().get(cells)) bad("a data packet row must be an array");
        std::vector<Value> row;
        row.reserve(width);
        for (dom::element cell : cells) {
            if (row.size() == width) bad("a data packet row holds more cells than there are columns");
            const ColumnType type = packet->columns[row.size()].type;
            if (cell.is_null()) {
                row.emplace_back();
                continue;
            }
            switch (type) {
            case ColumnType::Integer: {
                std::int64_t i;
                if (cell.type() != dom::element_type::INT64 || cell.get_int64().get(i))
                    bad("an integer column holds a cell that is not an integer");
                row.emplace_back(i);
                break;
            }
            case ColumnType::Float: {
                double d;
                if (cell.get_double().get(d)) bad("a float column holds a cell that is not a number");
                row.emplace_back(d);
                break;
            }
            case ColumnType::Text:
            case ColumnType::DateTime:
                row.emplace_back(std::string(getString(cell, "a text or datetime cell")));
                break;
            case ColumnType::Blob:
                row.emplace_back(decodeBase64(getString(cell, "a blob cell")));
                break;
            }
        }
        if (row.size() != width) bad("a data packet row holds fewer cells than there are columns");
        packet->rows.push_back(std::move(row));
    }
    return packet;
}

Value toValue(dom::element e) {
    switch (e.type()) {
    case dom::element_type::NULL_VALUE: return Value();
    case dom::element_type::BOOL: return Value(bool(e.get_bool()));
    case dom::element_type::INT64: return Value(std::int64_t(e.get_int64()));
    case dom::element_type::UINT64: bad("an integer beyond the 64-bit range");
    case dom::element_type::DOUBLE: return Value(double(e.get_double()));
    case dom::element_type::STRING: return Value(std::string(std::string_view(e.get_string())));
    case dom::element_type::ARRAY: {
        dom::array a = e.get_array();
        Array out;
        out.reserve(a.size());
        for (dom::element item : a) out.push_back(toValue(item));
        return Value(std::move(out));
    }
    case dom::element_type::OBJECT: return Value(toPacket(dom::object(e.get_object())));
    }
    bad("an unknown JSON value");
}

std::vector<Value> toParams(dom::element e) {
    dom::array a;
    if (e.get_array().get(a)) bad("\"params\" must be an array");
    std::vector<Value> out;
    out.reserve(a.size());
    for (dom::element item : a) out.push_back(toValue(item));
    return out;
}

void checkSize(std::size_t size) {
    if (size == 0 || size > kMaxFrame) bad("a message of " + std::to_string(size) + " bytes is outside 1 to " +
                                            std::to_string(kMaxFrame) + " bytes");
}

dom::object rootObject(ParserLease &lease, const char *data, std::size_t size, bool padded) {
    checkSize(size);
    dom::object root;
    if (lease.parse(data, size, padded).get_object().get(root)) bad("the message is not a JSON object");
    return root;
}

// The request that a parsed JSON object holds.
Request requestFrom(dom::object root) {
    Request request;
    bool haveMethod = false;
    bool haveParams = false;
    for (auto field : root) {
        if (field.key == "method" && !haveMethod) {
            request.method = std::string(getString(field.value, "\"method\""));
            haveMethod = true;
        } else if (field.key == "params" && !haveParams) {
            request.params = toParams(field.value);
            haveParams = true;
        } else {
            bad("unexpected member \"" + std::string(field.key) + "\" in a request");
        }
    }
    if (!haveMethod) bad("a request needs \"method\"");
    if (!haveParams) bad("a request needs \"params\"");
    return request;
}

Request parseRequest(const char *data, std::size_t size, bool padded) {
    ParserLease lease(kKeepForRequests);
    dom::object root = rootObject(lease, data, size, padded);
    try {
        return requestFrom(root);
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
        auto take = [&](dom::element &slot, bool &have) {
            if (have) bad("member \"" + std::string(field.key) + "\" twice in a response");
            slot = field.value;
            have = true;
        };
        if (field.key == "ok") take(ok, haveOk);
        else if (field.key == "params") take(params, haveParams);
        else if (field.key == "result") take(result, haveResult);
        else if (field.key == "error") take(error, haveError);
        else bad("unexpected member \"" + std::string(field.key) + "\" in a response");
    }
    if (!haveOk || ok.get_bool().get(response.ok)) bad("a response needs a Boolean \"ok\"");
    if (response.ok) {
        if (!haveParams || !haveResult || haveError) bad("a success response needs \"params\" and \"result\" only");
        response.params = toParams(params);
        response.result = toValue(result);
    } else {
        if (!haveError || haveParams || haveResult) bad("a failure response needs \"error\" only");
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

Request decodeRequest(std::string_view json) { return parseRequest(json.data(), json.size(), false); }
Response decodeResponse(std::string_view json) { return parseResponse(json.data(), json.size(), false); }

Request decodeRequestFrame(const std::string &json) {
    return parseRequest(json.data(), json.size(), json.capacity() - json.size() >= simdjson::SIMDJSON_PADDING);
}
Response decodeResponseFrame(const std::string &json) {
    return parseResponse(json.data(), json.size(), json.capacity() - json.size() >= simdjson::SIMDJSON_PADDING);
}

} // namespace qv::protocol
