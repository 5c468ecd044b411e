/*
 * Encrypts UTF-16 texts with DES one 8-byte block at a time, returning the result as code units or
 * as hexadecimal. DesCipherText pads the text and the key, then builds the sixteen round keys into
 * the global SubKeys through DesMakeSubKeys. It then runs each block through DesBlock, which reads
 * those keys. SubKeys must therefore be filled before DesBlock is called, and each DesCipherText
 * call replaces them. DesBlock applies the initial permutation, sixteen rounds of DesRoundF and
 * the final permutation, and every permutation goes through the one bit-copying Permute helper.
 */
#include "protocol/des.h"

#include <cstddef>

namespace qv::des {

// These are the round keys DesBlock reads, in round order. They are shared by every call and
// overwritten by each DesCipherText.
TDesSubKeys SubKeys{};

namespace {

// Bit n of a byte array is the bit of value 2^(7 - n mod 8) in byte n div 8,
// so bit 0 is the most significant bit of byte 0. Every permutation table
// below holds the standard's bit numbers lowered by one in this numbering.

constexpr std::array<Byte, 64> kInitialPerm{
    57, 49, 41, 33, 25, 17, 9,  1,
    59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5,
    63, 55, 47, 39, 31, 23, 15, 7,
    56, 48, 40, 32, 24, 16, 8,  0,
    58, 50, 42, 34, 26, 18, 10, 2,
    60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6,
};

constexpr std::array<Byte, 64> kFinalPerm{
    39, 7, 47, 15, 55, 23, 63, 31,
    38, 6, 46, 14, 54, 22, 62, 30,
    37, 5, 45, 13, 53, 21, 61, 29,
    36, 4, 44, 12, 52, 20, 60, 28,
    35, 3, 43, 11, 51, 19, 59, 27,
    34, 2, 42, 10, 50, 18, 58, 26,
    33, 1, 41, 9,  49, 17, 57, 25,
    32, 0, 40, 8,  48, 16, 56, 24,
};

// Widens a 32-bit half to 48 bits by repeating the edge bits of each 4-bit run; the 31 at the
// start and the 0 at the end wrap around.
constexpr std::array<std::int32_t, 48> kExpansion{
    31, 0,  1,  2,  3,  4,
    3,  4,  5,  6,  7,  8,
    7,  8,  9,  10, 11, 12,
    11, 12, 13, 14, 15, 16,
    15, 16, 17, 18, 19, 20,
    19, 20, 21, 22, 23, 24,
    23, 24, 25, 26, 27, 28,
    27, 28, 29, 30, 31, 0,
};

constexpr std::array<Byte, 32> kPermP{
    15, 6,  19, 20,
    28, 11, 27, 16,
    0,  14, 22, 25,
    4,  17, 30, 9,
    1,  7,  23, 13,
    31, 26, 2,  8,
    18, 12, 29, 5,
    21, 10, 3,  24,
};

// S1 to S8, one after the other; each box is 4 rows of 16 columns.
constexpr std::array<Byte, 8 * 64> kSBoxes{
    // S1
    14, 4,  13, 1,  2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0,  7,
    0,  15, 7,  4,  14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3,  8,
    4,  1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5,  0,
    15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13,
    // S2
    15, 1,  8,  14, 6,  11, 3,  4,  9,  7,  2,  13, 12, 0,  5,  10,
    3,  13, 4,  7,  15, 2,  8,  14, 12, 0,  1,  10, 6,  9,  11, 5,
    0,  14, 7,  11, 10, 4,  13, 1,  5,  8,  12, 6,  9,  3,  2,  15,
    13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9,
    // S3
    10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
    13, 7,  0,  9,  3,  4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
    13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
    1,  10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12,
    // S4
    7,  13, 14, 3,  0,  6,  9,  10, 1,  2,  8,  5,  11, 12, 4,  15,
    13, 8,  11, 5,  6,  15, 0,  3,  4,  7,  2,  12, 1,  10, 14, 9,
    10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14, 5,  2,  8,  4,
    3,  15, 0,  6,  10, 1,  13, 8,  9,  4,  5,  11, 12, 7,  2,  14,
    // S5
    2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0,  14, 9,
    14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9,  8,  6,
    4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3,  0,  14,
    11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3,
    // S6
    12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
    10, 15, 4,  2,  7,  12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
    9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
    4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13,
    // S7
    4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1,
    13, 0,  11, 7,  4,  9,  1,  10, 14, 3,  5,  12, 2,  15, 8,  6,
    1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,  0,  5,  9,  2,
    6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12,
    // S8
    13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
    1,  15, 13, 8,  10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
    7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
    2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11,
};

// Takes 56 of the key's 64 bits. Bit numbers 7, 15, ..., 63 (the last bit of each byte) do not
// appear, so those key bits never affect the result.
constexpr std::array<Byte, 56> kPermChoice1{
    56, 48, 40, 32, 24, 16, 8,
    0,  57, 49, 41, 33, 25, 17,
    9,  1,  58, 50, 42, 34, 26,
    18, 10, 2,  59, 51, 43, 35,
    62, 54, 46, 38, 30, 22, 14,
    6,  61, 53, 45, 37, 29, 21,
    13, 5,  60, 52, 44, 36, 28,
    20, 12, 4,  27, 19, 11, 3,
};

// The first 24 entries lie in 0..27 (the C half) and the last 24 lie in 28..55 (the D half).
constexpr std::array<Byte, 48> kPermChoice2{
    13, 16, 10, 23, 0,  4,
    2,  27, 14, 5,  20, 9,
    22, 18, 11, 3,  25, 7,
    15, 6,  26, 19, 12, 1,
    40, 51, 30, 36, 46, 54,
    29, 39, 50, 44, 32, 47,
    43, 48, 38, 55, 33, 52,
    45, 41, 49, 35, 28, 31,
};

// The left rotations per round add up to 28, so after round 16 both halves are back where they
// started.
constexpr std::array<Byte, 16> kShifts{1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Output bit i := input bit table[i], one bit at a time, into a zeroed result.
template <std::size_t OutBytes, std::size_t InBytes, typename Entry, std::size_t N>
std::array<Byte, OutBytes> Permute(const std::array<Byte, InBytes> &in,
                                   const std::array<Entry, N> &table)
{
    // The table may not name more output bits than the result holds; any output bits past N stay
    // zero.
    static_assert(N <= OutBytes * 8);
    std::array<Byte, OutBytes> out{};
    for (std::size_t i = 0; i < N; ++i) {
        const auto n = static_cast<std::size_t>(table[i]);
        // Input bit n is read from byte n/8, counting from its top bit: n = 57 reads byte 7 with
        // mask 0x40.
        if ((in[n / 8] >> (7 - n % 8)) & 1)
            out[i / 8] = static_cast<Byte>(out[i / 8] | (0x80 >> (i % 8)));
    }
    return out;
}

} // namespace

void DesInitialPerm(TDesBlock &block)
{
    const TDesBlock tmp = Permute<8>(block, kInitialPerm);
    block = tmp;
}

void DesFinalPerm(TDesBlock &block)
{
    const TDesBlock tmp = Permute<8>(block, kFinalPerm);
    block = tmp;
}

TDesSubKey DesExpand(const TDesHalf &half)
{
    return Permute<6>(half, kExpansion);
}

void DesPermuteP(TDesHalf &half)
{
    const TDesHalf tmp = Permute<4>(half, kPermP);
    half = tmp;
}

// For example, group 0x21 (100001) has outer bits 1 and 1, which gives row 3 and an offset of 32 +
// 16 = 48. Its middle bits are 0000, which gives column 0. Box j starts at j*64.
Byte DesSBox(Byte box, Byte group)
{
    // Row from the group's outer bits (32 and 1), column from its middle four.
    const std::size_t index = std::size_t{box} * 64 + (group & 0x20) + (group & 1) * 16
                              + ((group & 0x1E) >> 1);
    return static_cast<Byte>(kSBoxes[index] & 0x0F);
}

TDesKey56 DesPermChoice1(const TDesBlock &key)
{
    return Permute<7>(key, kPermChoice1);
}

TDesSubKey DesPermChoice2(const TDesKey56 &joined)
{
    return Permute<6>(joined, kPermChoice2);
}

// Rotates the 28-bit half left by count bits. Each step shifts the four bytes left, which leaves
// the old top bit (0x08 of byte 0) at 0x10. That bit is carried into the lowest bit of byte 3, and
// then the high nibble is cleared, so {0x08,0,0,0} becomes {0,0,0,1}.
void DesRotateHalf(TDesHalf &half, Byte count)
{
    // The 28-bit half sits in the low nibble of byte 0 and all of bytes 1 to 3.
    for (Byte i = 0; i < count; ++i) {
        half[0] = static_cast<Byte>((half[0] << 1) | (half[1] >> 7));
        half[1] = static_cast<Byte>((half[1] << 1) | (half[2] >> 7));
        half[2] = static_cast<Byte>((half[2] << 1) | (half[3] >> 7));
        half[3] = static_cast<Byte>((half[3] << 1) | ((half[0] & 0x10) >> 4));
        half[0] = static_cast<Byte>(half[0] & 0x0F);
    }
}

void DesMakeSubKeys(const TDesBlock &key, TDesSubKeys &subKeys)
{
    const TDesKey56 k = DesPermChoice1(key);
    // C is the first 28 bits of PC-1's result (k0 to k2 and the high nibble of k3), and D is the
    // last 28. Each is held right-aligned in four bytes with a zero top nibble, the layout
    // DesRotateHalf expects.
    TDesHalf c{static_cast<Byte>(k[0] >> 4),
               static_cast<Byte>((k[0] << 4) | (k[1] >> 4)),
               static_cast<Byte>((k[1] << 4) | (k[2] >> 4)),
               static_cast<Byte>((k[2] << 4) | (k[3] >> 4))};
    TDesHalf d{static_cast<Byte>(k[3] & 0x0F), k[4], k[5], k[6]};
    for (std::size_t r = 0; r < 16; ++r) {
        DesRotateHalf(c, kShifts[r]);
        DesRotateHalf(d, kShifts[r]);
        // Packs C and D back into 56 contiguous bits for PC-2. The top nibble of c[0] is zero, so
        // shifting it left by 4 loses nothing.
        const TDesKey56 joined{static_cast<Byte>((c[0] << 4) | (c[1] >> 4)),
                               static_cast<Byte>((c[1] << 4) | (c[2] >> 4)),
                               static_cast<Byte>((c[2] << 4) | (c[3] >> 4)),
                               static_cast<Byte>((c[3] << 4) | d[0]),
                               d[1], d[2], d[3]};
        subKeys[r] = DesPermChoice2(joined);
    }
}

// The round function: expand the half to 48 bits, mix in the round key by XOR, pass eight 6-bit
// groups through the S-boxes, then permute the 32 output bits with P.
TDesHalf DesRoundF(const TDesHalf &half, const TDesSubKey &subKey)
{
    TDesSubKey x = DesExpand(half);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<Byte>(x[i] ^ subKey[i]);

    // Eight 6-bit groups, most significant first: four from x0..x2, four from x3..x5.
    std::array<Byte, 8> g{};
    for (std::size_t h = 0; h < 2; ++h) {
        // Three bytes hold 24 bits, four groups: the top 6 bits of a; the low 2 of a with the top
        // 4 of b; the low 4 of b with the top 2 of c; the low 6 of c.
        const Byte a = x[3 * h], b = x[3 * h + 1], c = x[3 * h + 2];
        g[4 * h] = static_cast<Byte>(a >> 2);
        g[4 * h + 1] = static_cast<Byte>(((a & 3) << 4) | (b >> 4));
        g[4 * h + 2] = static_cast<Byte>(((b & 0x0F) << 2) | (c >> 6));
        g[4 * h + 3] = static_cast<Byte>(c & 0x3F);
    }
    for (Byte j = 0; j < 8; ++j)
        g[j] = DesSBox(j, g[j]);

    TDesHalf y{};
    // Two 4-bit S-box outputs go in each byte, with the lower-numbered box in the high nibble.
    for (std::size_t m = 0; m < 4; ++m)
        y[m] = static_cast<Byte>((g[2 * m] << 4) | g[2 * m + 1]);
    DesPermuteP(y);
    return y;
}

TDesBlock DesBlock(const TDesBlock &input)
{
    TDesBlock block = input;
    DesInitialPerm(block);
    TDesHalf l{block[0], block[1], block[2], block[3]};
    TDesHalf r{block[4], block[5], block[6], block[7]};
    // In each round the new L is the old R, and the new R is the old L XOR f(old R, key). The keys
    // are taken in order 0 to 15.
    for (std::size_t round = 0; round < 16; ++round) {
        const TDesHalf f = DesRoundF(r, SubKeys[round]);
        TDesHalf next{};
        for (std::size_t i = 0; i < 4; ++i)
            next[i] = static_cast<Byte>(l[i] ^ f[i]);
        l = r;
        r = next;
    }
    // Preoutput is R16 followed by L16.
    block = {r[0], r[1], r[2], r[3], l[0], l[1], l[2], l[3]};
    DesFinalPerm(block);
    return block;
}

std::u16string DesCipherText(const std::u16string &text, const std::u16string &key)
{
    // A text ending in a zero unit throws std::runtime_error. Padding adds zero units, so such an
    // ending would look the same as padding.
    if (!text.empty() && text.back() == u'\0')
        throw std::runtime_error("Error: the last char is NULL char.");

    std::u16string fullKey = key;
    // Shorter keys are padded with zero units; from a longer key only the first 8 units are used.
    if (fullKey.size() < 8)
        fullKey.resize(8, u'\0');
    std::u16string filled = text;
    // Pads to a multiple of 8 with zero units: 10 units gain 6 to make 16. An empty text stays
    // empty and gives an empty result.
    if (filled.size() % 8 != 0)
        filled.resize(filled.size() + (8 - filled.size() % 8), u'\0');

    // Each code unit is cut to its low byte; there is no code-page conversion.
    TDesBlock keyBytes{};
    for (std::size_t i = 0; i < 8; ++i)
        keyBytes[i] = static_cast<Byte>(fullKey[i] & 0xFF);
    // This fills the global SubKeys, which DesBlock reads in the loop below.
    DesMakeSubKeys(keyBytes, SubKeys);

    std::u16string result;
    result.reserve(filled.size());
    for (std::size_t start = 0; start < filled.size(); start += 8) {
        TDesBlock in{};
        for (std::size_t i = 0; i < 8; ++i)
            in[i] = static_cast<Byte>(filled[start + i] & 0xFF);
        // Each output byte becomes one code unit from 0 to 255, so the result has as many units as
        // the padded text.
        for (const Byte b : DesBlock(in))
            result.push_back(static_cast<char16_t>(b));
    }
    return result;
}

std::u16string DesCipherHex(const std::u16string &text, const std::u16string &key)
{
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    const std::u16string cipher = DesCipherText(text, key);
    std::u16string hex;
    hex.reserve(cipher.size() * 2);
    // Each cipher unit is at most 0xFF, so two uppercase digits hold it; a 10-unit text gives 16
    // cipher units and 32 digits.
    for (const char16_t c : cipher) {
        hex.push_back(kDigits[(c >> 4) & 0x0F]);
        hex.push_back(kDigits[c & 0x0F]);
    }
    return hex;
}

} // namespace qv::des
