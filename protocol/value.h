#pragma once
// Values that cross the wire: texts, integers, Booleans, floats, variant
// arrays and data packets (the rows of a query with typed columns).

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace qv::protocol {

// Raised for anything that does not follow the wire format.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class ColumnType { Integer, Float, Text, DateTime, Blob };

const char *columnTypeName(ColumnType type);                  // "integer", "float", ...
ColumnType columnTypeFromName(std::string_view name);          // throws ProtocolError

struct Column {
    std::string name;
    ColumnType type = ColumnType::Text;
    bool operator==(const Column &) const = default;
};

struct Packet;
struct Value;
using Array = std::vector<Value>;

// One value. Texts are UTF-8; datetime cells are texts "yyyy-MM-dd hh:mm:ss";
// blob cells hold the raw bytes (base64 only on the wire).
struct Value {
    using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, Array,
                                 std::shared_ptr<const Packet>>;
    Storage data;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : data(b) {}
    Value(int i) : data(std::int64_t(i)) {}
    Value(std::int64_t i) : data(i) {}
    Value(double d) : data(d) {}
    Value(std::string s) : data(std::move(s)) {}
    Value(const char *s) : data(std::string(s)) {}
    Value(Array a) : data(std::move(a)) {}
    Value(std::shared_ptr<const Packet> p) : data(std::move(p)) {}

    bool isNull() const { return std::holds_alternative<std::monostate>(data); }
    bool isBool() const { return std::holds_alternative<bool>(data); }
    bool isInt() const { return std::holds_alternative<std::int64_t>(data); }
    bool isDouble() const { return std::holds_alternative<double>(data); }
    bool isString() const { return std::holds_alternative<std::string>(data); }
    bool isArray() const { return std::holds_alternative<Array>(data); }
    bool isPacket() const { return std::holds_alternative<std::shared_ptr<const Packet>>(data); }

    // Checked accessors: throw ProtocolError naming the expected kind.
    bool asBool() const;
    std::int64_t asInt() const;
    double asDouble() const;          // an integer is widened
    const std::string &asString() const;
    const Array &asArray() const;
    const std::shared_ptr<const Packet> &asPacket() const;

    bool operator==(const Value &other) const;
};

// A query's answer: columns and rows, row-major, each row holding one Value per column.
struct Packet {
    std::vector<Column> columns;
    std::vector<std::vector<Value>> rows;

    int columnIndex(std::string_view name) const; // -1 when absent (case-sensitive)
    bool operator==(const Packet &) const = default;
};

} // namespace qv::protocol
