#include "protocol/value.h"

#include <string_view>

namespace qv::protocol {
namespace {

const char *kindName(const Value::Storage &data) {
    switch (data.index()) {
    case 0: return "null";
    case 1: return "a Boolean";
    case 2: return "an integer";
    case 3: return "a float";
    case 4: return "a text";
    case 5: return "an array";
    default: return "a data packet";
    }
}

[[noreturn]] void wrongKind(const char *expected, const Value::Storage &data) {
    throw ProtocolError(std::string("expected ") + expected + ", got " + kindName(data));
}

} // namespace

const char *columnTypeName(ColumnType type) {
    switch (type) {
    case ColumnType::Integer: return "integer";
    case ColumnType::Float: return "float";
    case ColumnType::Text: return "text";
    case ColumnType::DateTime: return "datetime";
    case ColumnType::Blob: return "blob";
    }
    return "text";
}

ColumnType columnTypeFromName(std::string_view name) {
    if (name == "integer") return ColumnType::Integer;
    if (name == "float") return ColumnType::Float;
    if (name == "text") return ColumnType::Text;
    if (name == "datetime") return ColumnType::DateTime;
    if (name == "blob") return ColumnType::Blob;
    throw ProtocolError("unknown column type \"" + std::string(name) + "\"");
}

bool Value::asBool() const {
    if (const auto *b = std::get_if<bool>(&data)) return *b;
    wrongKind("a Boolean", data);
}

std::int64_t Value::asInt() const {
    if (const auto *i = std::get_if<std::int64_t>(&data)) return *i;
    wrongKind("an integer", data);
}

double Value::asDouble() const {
    if (const auto *d = std::get_if<double>(&data)) return *d;
    if (const auto *i = std::get_if<std::int64_t>(&data)) return static_cast<double>(*i);
    wrongKind("a number", data);
}

const std::string &Value::asString() const {
    if (const auto *s = std::get_if<std::string>(&data)) return *s;
    wrongKind("a text", data);
}

const Array &Value::asArray() const {
    if (const auto *a = std::get_if<Array>(&data)) return *a;
    wrongKind("an array", data);
}

const std::shared_ptr<const Packet> &Value::asPacket() const {
    if (const auto *p = std::get_if<std::shared_ptr<const Packet>>(&data)) return *p;
    wrongKind("a data packet", data);
}

bool Value::operator==(const Value &other) const {
    if (data.index() != other.data.index()) return false;
    if (isPacket()) {
        const auto &a = asPacket();
        const auto &b = other.asPacket();
        if (a == b) return true;
        return a && b && *a == *b;
    }
    return data == other.data;
}

int Packet::columnIndex(std::string_view name) const {
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (columns[i].name == name) return static_cast<int>(i);
    return -1;
}

} // namespace qv::protocol
