/*
 * Writes protocol values as JSON text into one caller-owned string, and provides UTF-8 repair,
 * truncation on character boundaries and base64 helpers. Every JsonWriter method appends to the
 * referenced buffer. value recurses through arrays and into packet, which writes the columns and
 * then the rows. Each cell goes through cell, which checks the Value against its column's type and
 * then picks integer, number, string or base64. Text is checked as UTF-8 while it is written, so
 * invalid bytes throw ProtocolError and never reach the output. quoted and shortened cut foreign
 * text on character starts and pass each piece through toValidUtf8, so the result can still be
 * sent.
 */
#include "protocol/json.h"

#include <simdjson.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace qv::protocol {
namespace {

// What a byte becomes inside a JSON string: 0 = itself, 'u' = \u00XX,
// anything else = a backslash and that letter.
constexpr std::array<char, 256> makeEscapes() {
    // The table is indexed by byte value. Bytes 0x80 and above stay 0 because string handles them
    // before it looks here, and DEL (0x7F) is also written as itself.
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 'u';
    t['\b'] = 'b';
    t['\f'] = 'f';
    t['\n'] = 'n';
    t['\r'] = 'r';
    t['\t'] = 't';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}
constexpr auto kEscapes = makeEscapes();

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeBase64Lookup() {
    std::array<std::int8_t, 256> t{};
    // Every byte outside the alphabet maps to -1, which decodeBase64 rejects. That includes '=',
    // which decodeBase64 handles before the lookup.
    for (auto &v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kBase64Lookup = makeBase64Lookup();

// Length of the UTF-8 sequence that starts at p (lead byte >= 0x80), or 0
// when it is not a valid one (overlong forms, surrogates, beyond U+10FFFF).
std::size_t sequenceLength(const unsigned char *p, const unsigned char *end) {
    // cont checks that byte i lies inside the text and within [lo, hi]. The narrowed
    // first-continuation ranges reject overlong forms after E0 and F0, surrogates after ED and
    // code points above U+10FFFF after F4. For example, ED A0 80 fails because A0 > 9F.
    const unsigned char c = p[0];
    auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return p + i < end && p[i] >= lo && p[i] <= hi;
    };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    // C0, C1, F5 to FF and stray continuation bytes (80 to BF) end here as invalid.
    return 0;
}

} // namespace

bool isValidUtf8(std::string_view text) noexcept { return simdjson::validate_utf8(text.data(), text.size()); }

std::string toValidUtf8(std::string_view text) {
    // Valid text is copied whole, so the per-byte walk below runs only on broken input.
    if (isValidUtf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    while (p != end) {
        const std::size_t n = *p < 0x80 ? 1 : sequenceLength(p, end);
        // Only the first byte of a bad sequence is replaced, and scanning resumes at the next
        // byte. So E2 82 41 becomes U+FFFD, U+FFFD, 'A', because 82 alone is also invalid.
        if (n == 0) {
            out.append("\xEF\xBF\xBD");
            ++p;
        } else {
            out.append(reinterpret_cast<const char *>(p), n);
            p += n;
        }
    }
    return out;
}

namespace {

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte offset where character number `chars` (from 0) starts, or npos
// when the text has no more characters than that. A character starts at
// every byte that is not a continuation byte.
std::size_t offsetOfChar(std::string_view text, std::size_t chars) {
    // Uses a post-decrement, so the test sees the old count. For "héllo" (h, C3 A9, l, l, o) with
    // chars 2, the count hits zero at 'l', and the function returns byte 3.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!isContinuation(text[i]) && chars-- == 0) return i;
    return std::string_view::npos;
}

} // namespace

std::string quoted(std::string_view text, std::size_t maxChars) {
    // A text of at most maxChars characters is returned whole with no ellipsis. Otherwise exactly
    // maxChars characters are kept: "héllo" with maxChars 2 gives "hé…".
    const std::size_t cut = offsetOfChar(text, maxChars);
    if (cut == std::string_view::npos) return toValidUtf8(text);
    return toValidUtf8(text.substr(0, cut)) + "…";
}

std::string shortened(std::string_view text, std::size_t headChars, std::size_t tailChars) {
    const std::size_t headEnd = offsetOfChar(text, headChars);
    if (headEnd == std::string_view::npos) return toValidUtf8(text);
    // The tail starts at a character boundary at most tailChars from the end.
    std::size_t tailStart = text.size();
    // The loop walks back, counting character starts. It stops after tailChars starts or when it
    // reaches headEnd, so the tail never reaches into the head.
    for (std::size_t n = 0; n < tailChars && tailStart > headEnd;) {
        --tailStart;
        if (!isContinuation(text[tailStart])) ++n;
    }
    while (tailStart < text.size() && isContinuation(text[tailStart])) ++tailStart;
    // If head and tail would meet, nothing would be cut, so the whole text is returned. "héllo"
    // with head 2 and tail 3 gives headEnd 3 and tailStart 3, so the result is the whole text.
    // With tail 2 it gives "hé…lo".
    if (tailStart <= headEnd) return toValidUtf8(text);
    return toValidUtf8(text.substr(0, headEnd)) + "…" + toValidUtf8(text.substr(tailStart));
}

void appendBase64(std::string &out, std::string_view bytes) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const std::size_t n = bytes.size();
    const std::size_t start = out.size();
    // The output is sized once to whole 4-character groups, then written through a pointer. For
    // example, 4 bytes become (4 + 2) / 3 * 4 = 8 characters.
    out.resize(start + (n + 2) / 3 * 4);
    char *o = out.data() + start;
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        // Packs three bytes into 24 bits, which are read out as four 6-bit alphabet indices.
        const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        *o++ = kBase64[v >> 18];
        *o++ = kBase64[(v >> 12) & 63];
        *o++ = kBase64[(v >> 6) & 63];
        *o++ = kBase64[v & 63];
    }
    // A remainder of one byte gives two characters and "==". A remainder of two bytes gives three
    // characters and "=".
    if (i < n) {
        std::uint32_t v = p[i] << 16;
        if (i + 1 < n) v |= p[i + 1] << 8;
        *o++ = kBase64[v >> 18];
        *o++ = kBase64[(v >> 12) & 63];
        *o++ = i + 1 < n ? kBase64[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
}

std::string decodeBase64(std::string_view text) {
    // '=' is accepted only at positions 2 and 3 of the last group. Any data character after a '='
    // throws, so "AB=C" is rejected. A '=' elsewhere hits the lookup's -1.
    if (text.size() % 4 != 0) throw ProtocolError("base64文本的长度不是4的倍数");
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const unsigned char c = static_cast<unsigned char>(text[i + k]);
            if (c == '=' && last && k >= 2) {
                ++pad;
                // The shift keeps the decoded bytes aligned. With two '=' only the top byte is
                // pushed, and with one '=' the top two.
                v <<= 6;
                continue;
            }
            const int d = kBase64Lookup[c];
            if (d < 0 || pad > 0) throw ProtocolError("base64文本无效");
            v = (v << 6) | static_cast<std::uint32_t>(d);
        }
        out.push_back(static_cast<char>(v >> 16));
        if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
    }
    return out;
}

void JsonWriter::integer(std::int64_t i) {
    // 24 bytes hold the 20 characters of INT64_MIN, so to_chars cannot run out of room.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, i);
    m_out.append(buf, r.ptr);
}

void JsonWriter::number(double d) {
    if (!std::isfinite(d)) throw ProtocolError("浮点数不是有限值，无法发送");
    char buf[40];
    // Without a format argument, to_chars gives the shortest text that reads back as the same
    // double.
    const auto r = std::to_chars(buf, buf + sizeof buf, d);
    m_out.append(buf, r.ptr);
    // Keep it a float on the other side: a number with neither fraction nor
    // exponent reads back as an integer.
    if (std::memchr(buf, '.', r.ptr - buf) == nullptr && std::memchr(buf, 'e', r.ptr - buf) == nullptr)
        m_out.append(".0");
}

void JsonWriter::string(std::string_view s) {
    // Long texts are validated in bulk first; short ones (most cells) in the
    // same pass that looks for characters to escape.
    const bool checked = s.size() >= 64;
    if (checked && !isValidUtf8(s)) throw ProtocolError("文本不是有效的UTF-8，无法发送");
    m_out.push_back('"');
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const auto *end = p + s.size();
    const auto *run = p;
    while (p != end) {
        const unsigned char c = *p;
        if (c >= 0x80) {
            // The text was already validated in bulk, so high bytes are skipped one at a time.
            // They stay in the pending run and are copied unchanged.
            if (checked) {
                ++p;
                continue;
            }
            // Short texts are validated here one sequence at a time. The first invalid sequence
            // throws, with part of the string already in the buffer.
            const std::size_t n = sequenceLength(p, end);
            if (n == 0) throw ProtocolError("文本不是有效的UTF-8，无法发送");
            p += n;
            continue;
        }
        const char e = kEscapes[c];
        if (e == 0) {
            ++p;
            continue;
        }
        // Flushes the unescaped run up to the byte that needs escaping.
        m_out.append(reinterpret_cast<const char *>(run), reinterpret_cast<const char *>(p));
        if (e == 'u') {
            static constexpr char hex[] = "0123456789abcdef";
            const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            m_out.append(esc, 6);
        } else {
            const char esc[2] = {'\\', e};
            m_out.append(esc, 2);
        }
        // The next run starts just after the escaped byte.
        run = ++p;
    }
    m_out.append(reinterpret_cast<const char *>(run), reinterpret_cast<const char *>(end));
    m_out.push_back('"');
}

void JsonWriter::base64(std::string_view bytes) {
    m_out.push_back('"');
    appendBase64(m_out, bytes);
    m_out.push_back('"');
}

void JsonWriter::value(const Value &v) {
    // The case numbers follow the order of Value::data's alternatives. The default case reaches
    // the packet pointer, and std::get would throw on any mismatch.
    switch (v.data.index()) {
    case 0: null(); break;
    case 1: boolean(std::get<bool>(v.data)); break;
    case 2: integer(std::get<std::int64_t>(v.data)); break;
    case 3: number(std::get<double>(v.data)); break;
    case 4: string(std::get<std::string>(v.data)); break;
    case 5: {
        const auto &a = std::get<Array>(v.data);
        m_out.push_back('[');
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (i) m_out.push_back(',');
            value(a[i]);
        }
        m_out.push_back(']');
        break;
    }
    default: {
        const auto &p = std::get<std::shared_ptr<const Packet>>(v.data);
        if (!p) throw ProtocolError("数据包为空指针，无法发送");
        packet(*p);
    }
    }
}

void JsonWriter::column(const Column &c) {
    raw("{\"name\":");
    string(c.name);
    raw(",\"type\":\"");
    raw(columnTypeName(c.type));
    raw("\"}");
}

void JsonWriter::cell(const Value &v, ColumnType type) {
    // A null is accepted in every column type. Each case breaks out to the throw below when the
    // Value's kind does not fit. A Float column also takes integer Values.
    if (v.isNull()) {
        null();
        return;
    }
    switch (type) {
    case ColumnType::Integer:
        if (!v.isInt()) break;
        integer(v.asInt());
        return;
    case ColumnType::Float:
        if (!v.isDouble() && !v.isInt()) break;
        number(v.asDouble());
        return;
    case ColumnType::Text:
    case ColumnType::DateTime:
        if (!v.isString()) break;
        string(v.asString());
        return;
    case ColumnType::Blob:
        if (!v.isString()) break;
        base64(v.asString());
        return;
    }
    throw ProtocolError(std::string("单元格的值不符合其字段类型") + columnTypeName(type));
}

void JsonWriter::packet(const Packet &p) {
    raw("{\"columns\":[");
    for (std::size_t i = 0; i < p.columns.size(); ++i) {
        if (i) m_out.push_back(',');
        column(p.columns[i]);
    }
    raw("],\"rows\":[");
    const std::size_t width = p.columns.size();
    for (std::size_t r = 0; r < p.rows.size(); ++r) {
        const auto &row = p.rows[r];
        // The row width is checked before the row is written. Earlier rows are already in the
        // buffer when this throws.
        if (row.size() != width) throw ProtocolError("数据包的一行中单元格数与字段数不同");
        if (r) m_out.push_back(',');
        m_out.push_back('[');
        for (std::size_t c = 0; c < width; ++c) {
            if (c) m_out.push_back(',');
            cell(row[c], p.columns[c].type);
        }
        m_out.push_back(']');
    }
    raw("]}");
}

} // namespace qv::protocol
