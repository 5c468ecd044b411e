#pragma once
// JSON text of wire values, written by hand into one growing buffer so that
// a large data packet costs one pass and no per-cell allocation. The server
// writes query rows straight from SQLite through it.

#include "protocol/value.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::protocol {

// True when the bytes are valid UTF-8.
bool isValidUtf8(std::string_view text) noexcept;
// The text with each byte that does not start a valid UTF-8 sequence replaced
// by U+FFFD, for messages that quote foreign text (SQLite's errors) and must
// still be sendable.
std::string toValidUtf8(std::string_view text);
// Foreign text (a client's name or token, SQLite's message quoting one) as an
// error message quotes it: valid UTF-8 and, when longer than `maxChars`
// characters, cut there on a character boundary and ended with "…". So an
// error never costs more than a few hundred bytes, whatever it quotes.
inline constexpr std::size_t kQuoteChars = 200;
std::string quoted(std::string_view text, std::size_t maxChars = kQuoteChars);
// The same for a whole message whose end matters too ("near \"…\": syntax
// error"): its first `headChars` characters, "…" and its last `tailChars`.
std::string shortened(std::string_view text, std::size_t headChars, std::size_t tailChars);

// Standard base64 (RFC 4648 alphabet, '=' padding).
void appendBase64(std::string &out, std::string_view bytes);
std::string decodeBase64(std::string_view text); // throws ProtocolError

class JsonWriter {
public:
    explicit JsonWriter(std::string &out) : m_out(out) {}

    std::string &buffer() { return m_out; }

    void raw(std::string_view text) { m_out.append(text); }
    void raw(char c) { m_out.push_back(c); }
    void null() { m_out.append("null"); }
    void boolean(bool b) { m_out.append(b ? "true" : "false"); }
    void integer(std::int64_t i);
    void number(double d);                // throws ProtocolError when not finite
    void string(std::string_view utf8);   // throws ProtocolError when not UTF-8
    void base64(std::string_view bytes);  // a JSON string holding the bytes in base64
    void value(const Value &value);       // any Value, data packets included
    void packet(const Packet &packet);
    void column(const Column &column);    // {"name": ..., "type": ...}
    // One cell of a packet, checked against its column's type.
    void cell(const Value &cell, ColumnType type);

private:
    std::string &m_out;
};

} // namespace qv::protocol
