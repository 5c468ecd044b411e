#pragma once
// Single DES (FIPS 46-3), enciphering only, as the stored password form
// uses it: ECB over blocks of 8 UTF-16 code units filled with U+0000, each
// code unit cut to its low byte, the result as uppercase hexadecimal.
// Shared by the client (sign-in) and the server (demo accounts).
// Every permutation is applied one bit at a time from its table.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::des {

using Byte = std::uint8_t;
using TDesBlock = std::array<Byte, 8>;
using TDesHalf = std::array<Byte, 4>;
using TDesKey56 = std::array<Byte, 7>;
using TDesSubKey = std::array<Byte, 6>;
using TDesSubKeys = std::array<TDesSubKey, 16>;

// The subkey table: rebuilt by every DesCipherText call, read by DesBlock.
extern TDesSubKeys SubKeys;

void DesInitialPerm(TDesBlock &block);
void DesFinalPerm(TDesBlock &block);
TDesSubKey DesExpand(const TDesHalf &half);
void DesPermuteP(TDesHalf &half);
Byte DesSBox(Byte box, Byte group);
TDesKey56 DesPermChoice1(const TDesBlock &key);
TDesSubKey DesPermChoice2(const TDesKey56 &joined);
void DesRotateHalf(TDesHalf &half, Byte count);
void DesMakeSubKeys(const TDesBlock &key, TDesSubKeys &subKeys);
TDesHalf DesRoundF(const TDesHalf &half, const TDesSubKey &subKey);
TDesBlock DesBlock(const TDesBlock &input);

// The sign-in's fixed key for the stored password form: the client enciphers
// a typed password under it, the server's demo accounts are stored with it.
inline constexpr char16_t kSignInKey[] = u"Jq5%Rm8#";

// Whether a key can serve as the sign-in key: exactly 8 printable ASCII
// characters (U+0020 to U+007E). The cipher reads only the low byte of a
// key's first 8 characters, so a longer key or one with other characters
// would silently be some other key.
constexpr bool IsValidSignInKey(std::u16string_view key) {
    if (key.size() != 8) return false;
    for (const char16_t c : key)
        if (c < u' ' || c > u'~') return false;
    return true;
}

// Throws std::runtime_error("Error: the last char is NULL char.") when the
// text's last code unit is U+0000.
std::u16string DesCipherText(const std::u16string &text, const std::u16string &key);
std::u16string DesCipherHex(const std::u16string &text, const std::u16string &key);

} // namespace qv::des
