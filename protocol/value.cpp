/*
 * Gives checked access to the alternatives of Value's variant and maps column types to names and
 * back. Each accessor returns the stored alternative or throws ProtocolError naming the kind asked
 * for and the kind found. asDouble also accepts an integer. Equality compares packets by content.
 */
#include "protocol/value.h"

#include "protocol/json.h"

#include <string_view>

namespace qv::protocol {
namespace {

// The indexes follow Storage's order: monostate, bool, int64_t, double, string, Array, then the
// packet pointer under default; reordering Storage means changing this.
const char *kindName(const Value::Storage &data) {
    switch (data.index()) {
    case 0: return "空值";
    case 1: return "布尔值";
    case 2: return "整数";
    case 3: return "浮点数";
    case 4: return "文本";
    case 5: return "数组";
    default: return "数据包";
    }
}

[[noreturn]] void wrongKind(const char *expected, const Value::Storage &data) {
    throw ProtocolError(std::string("应为") + expected + "，实为" + kindName(data));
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
    // Reached only for a value outside the enumerators, which is then named "text".
    return "text";
}

ColumnType columnTypeFromName(std::string_view name) {
    if (name == "integer") return ColumnType::Integer;
    if (name == "float") return ColumnType::Float;
    if (name == "text") return ColumnType::Text;
    if (name == "datetime") return ColumnType::DateTime;
    if (name == "blob") return ColumnType::Blob;
    // Matches exactly and case-sensitively, as the inverse of columnTypeName, so "Integer" is
    // refused.
    throw ProtocolError("未知的字段类型\"" + quoted(name) + "\"");
}

bool Value::asBool() const {
    if (const auto *b = std::get_if<bool>(&data)) return *b;
    wrongKind("布尔值", data);
}

std::int64_t Value::asInt() const {
    if (const auto *i = std::get_if<std::int64_t>(&data)) return *i;
    wrongKind("整数", data);
}

double Value::asDouble() const {
    if (const auto *d = std::get_if<double>(&data)) return *d;
    // Integers beyond 2^53 in magnitude round to the nearest double.
    if (const auto *i = std::get_if<std::int64_t>(&data)) return static_cast<double>(*i);
    wrongKind("数", data);
}

const std::string &Value::asString() const {
    if (const auto *s = std::get_if<std::string>(&data)) return *s;
    wrongKind("文本", data);
}

const Array &Value::asArray() const {
    if (const auto *a = std::get_if<Array>(&data)) return *a;
    wrongKind("数组", data);
}

const std::shared_ptr<const Packet> &Value::asPacket() const {
    if (const auto *p = std::get_if<std::shared_ptr<const Packet>>(&data)) return *p;
    wrongKind("数据包", data);
}

// Different alternatives never compare equal: 1 and 1.0 differ, although asDouble reads both as
// 1.0.
bool Value::operator==(const Value &other) const {
    if (data.index() != other.data.index()) return false;
    if (isPacket()) {
        const auto &a = asPacket();
        const auto &b = other.asPacket();
        // The same pointer, including two nulls, is equal; a null against a packet is not;
        // otherwise columns and rows decide.
        if (a == b) return true;
        return a && b && *a == *b;
    }
    // Arrays compare element by element through this operator, so packets nested in arrays also
    // compare by content.
    return data == other.data;
}

// Linear search returning the first match, so with duplicate names the later columns are never
// found.
int Packet::columnIndex(std::string_view name) const {
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (columns[i].name == name) return static_cast<int>(i);
    return -1;
}

} // namespace qv::protocol
