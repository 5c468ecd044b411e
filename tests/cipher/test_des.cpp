// The password cipher: single DES must match the published answers bit for
// bit, and the text layer must fill, cut, pad and print exactly as the
// stored passwords were made.

#include "protocol/des.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

using namespace qv::des;

namespace {

TDesBlock BlockFromHex(const std::string &hex)
{
    TDesBlock block{};
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<Byte>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return block;
}

std::string Hex(const TDesBlock &block)
{
    std::string out;
    char digits[3];
    for (const Byte b : block) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        out += digits;
    }
    return out;
}

std::string Narrow(const std::u16string &s)
{
    return {s.begin(), s.end()};
}

// Enciphers bytes straight through the key schedule and the block function,
// so the text layer can be compared with the bytes it should produce.
std::string CipherBytes(const std::string &text, const std::string &key)
{
    TDesBlock keyBytes{};
    for (std::size_t i = 0; i < 8; ++i)
        keyBytes[i] = static_cast<Byte>(key.at(i));
    TDesSubKeys subKeys{};
    DesMakeSubKeys(keyBytes, subKeys);
    const TDesSubKeys saved = SubKeys;
    SubKeys = subKeys;
    std::string out;
    for (std::size_t start = 0; start < text.size(); start += 8) {
        TDesBlock block{};
        for (std::size_t i = 0; i < 8; ++i)
            block[i] = static_cast<Byte>(text.at(start + i));
        out += Hex(DesBlock(block));
    }
    SubKeys = saved;
    return out;
}

// ---------------------------------------------------------------------------
// Known answers of the standard's validation set, through the key schedule
// and the block function.

struct KnownAnswer {
    const char *key;
    const char *plain;
    const char *cipher;
};

void PrintTo(const KnownAnswer &v, std::ostream *os)
{
    *os << v.key << '/' << v.plain;
}

class DesKnownAnswer : public ::testing::TestWithParam<KnownAnswer> {};

TEST_P(DesKnownAnswer, BlockMatchesPublishedCiphertext)
{
    const KnownAnswer &v = GetParam();
    DesMakeSubKeys(BlockFromHex(v.key), SubKeys);
    EXPECT_EQ(Hex(DesBlock(BlockFromHex(v.plain))), v.cipher);
}

INSTANTIATE_TEST_SUITE_P(
    Published, DesKnownAnswer,
    ::testing::Values(
        KnownAnswer{"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
        KnownAnswer{"0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
        KnownAnswer{"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
        // variable plaintext, variable key
        KnownAnswer{"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
        KnownAnswer{"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
        KnownAnswer{"0101010101010101", "0000000000000001", "166B40B44ABA4BD6"},
        KnownAnswer{"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
        KnownAnswer{"4001010101010101", "0000000000000000", "0EEC1487DD8C26D5"},
        // inverse of the first variable-plaintext answer (weak key)
        KnownAnswer{"0101010101010101", "95F8A5E5DD31D900", "8000000000000000"},
        // permutation operation
        KnownAnswer{"1046913489980131", "0000000000000000", "88D55E54F54C97B4"},
        KnownAnswer{"1007103489988020", "0000000000000000", "0C0CC00C83EA48FD"},
        // substitution table
        KnownAnswer{"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
        KnownAnswer{"0131D9619DC1376E", "5CD54CA83DEF57DA", "7A389D10354BD271"},
        KnownAnswer{"07A1133E4A0B2686", "0248D43806F67172", "868EBB51CAB4599A"}),
    [](const auto &info) { return std::string(info.param.key) + '_' + info.param.plain; });

TEST(DesParts, SBoxRowFromOuterBitsColumnFromMiddleBits)
{
    // The standard's own example: S1 of 011011 is row 01, column 1101, value 5.
    EXPECT_EQ(DesSBox(0, 0b011011), 5);
    EXPECT_EQ(DesSBox(0, 0b000000), 14);
    EXPECT_EQ(DesSBox(7, 0b111111), 11);
}

TEST(DesParts, RotateHalfWrapsTopBitToBottom)
{
    TDesHalf h{0x08, 0x00, 0x00, 0x00}; // only the half's top bit set
    DesRotateHalf(h, 1);
    EXPECT_EQ(h, (TDesHalf{0x00, 0x00, 0x00, 0x01}));
    DesRotateHalf(h, 0);
    EXPECT_EQ(h, (TDesHalf{0x00, 0x00, 0x00, 0x01}));

    TDesHalf k{0x0A, 0xBC, 0xDE, 0xF1};
    DesRotateHalf(k, 28); // a full turn
    EXPECT_EQ(k, (TDesHalf{0x0A, 0xBC, 0xDE, 0xF1}));
}

// ---------------------------------------------------------------------------
// The text layer.

struct HexAnswer {
    const char *name;
    std::u16string text;
    std::u16string key;
    std::string hex;
};

void PrintTo(const HexAnswer &v, std::ostream *os)
{
    *os << v.name;
}

class DesCipherHexAnswer : public ::testing::TestWithParam<HexAnswer> {};

TEST_P(DesCipherHexAnswer, GivesExpectedDigits)
{
    const HexAnswer &v = GetParam();
    EXPECT_EQ(Narrow(DesCipherHex(v.text, v.key)), v.hex);
}

INSTANTIATE_TEST_SUITE_P(
    Fixed, DesCipherHexAnswer,
    ::testing::Values(
        // Three blocks, no chaining; "0E" keeps its leading zero.
        HexAnswer{"ThreeBlocksEcb", u"Now is the time for all ",
                  u"\x01\x23\x45\x67\x89\xAB\xCD\xEF",
                  "3FA40E8A984D48156A271787AB8883F9893D51EC4B563B53"},
        // Every enciphered byte is zero.
        HexAnswer{"ZeroBytes", u"\x87\x87\x87\x87\x87\x87\x87\x87",
                  u"\x0E\x32\x92\x32\xEA\x6D\x0D\x73", "0000000000000000"},
        // The demo administrator's stored password, checked against an
        // independent DES implementation.
        HexAnswer{"DemoAdminPassword", u"908172", u"Jq5%Rm8#", "9A24D08F394133B1"},
        HexAnswer{"EmptyText", u"", u"Jq5%Rm8#", ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DesCipherText, EnciphersZeroBytesAsNullCharacters)
{
    const std::u16string out =
        DesCipherText(u"\x87\x87\x87\x87\x87\x87\x87\x87", u"\x0E\x32\x92\x32\xEA\x6D\x0D\x73");
    EXPECT_EQ(out, std::u16string(8, u'\0'));
}

TEST(DesCipherText, SixteenDigitsPerStartedBlock)
{
    for (std::size_t n : {0, 1, 2, 7, 8, 9, 15, 16, 17, 24, 25}) {
        const std::u16string text(n, u'x');
        const std::size_t blocks = (n + 7) / 8;
        EXPECT_EQ(DesCipherText(text, u"key").size(), 8 * blocks) << n;
        const std::u16string hex = DesCipherHex(text, u"key");
        EXPECT_EQ(hex.size(), 16 * blocks) << n;
        EXPECT_EQ(hex.find_first_not_of(u"0123456789ABCDEF"), std::u16string::npos) << n;
    }
}

// What the text and key become before DES: fill, pad, cut and low bytes.
struct Reduction {
    const char *name;
    std::u16string text;
    std::u16string key;
    std::string textBytes; // filled to a multiple of 8
    std::string keyBytes;  // exactly 8
};

void PrintTo(const Reduction &v, std::ostream *os)
{
    *os << v.name;
}

class DesReduction : public ::testing::TestWithParam<Reduction> {};

TEST_P(DesReduction, EnciphersTheReducedBytes)
{
    const Reduction &v = GetParam();
    EXPECT_EQ(Narrow(DesCipherHex(v.text, v.key)), CipherBytes(v.textBytes, v.keyBytes));
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    TextAndKey, DesReduction,
    ::testing::Values(
        Reduction{"TextFilledWithNull", u"abc", u"Jq5%Rm8#", "abc\0\0\0\0\0"s, "Jq5%Rm8#"},
        Reduction{"NineCharsTwoBlocks", u"123456789", u"Jq5%Rm8#",
                  "123456789\0\0\0\0\0\0\0"s, "Jq5%Rm8#"},
        Reduction{"NullInsideTextAccepted", u"a\0b"s, u"Jq5%Rm8#", "a\0b\0\0\0\0\0"s, "Jq5%Rm8#"},
        Reduction{"ShortKeyPaddedWithNull", u"908172", u"abc", "908172\0\0"s, "abc\0\0\0\0\0"s},
        Reduction{"EmptyKeyIsZeroBytes", u"908172", u"", "908172\0\0"s, std::string(8, '\0')},
        Reduction{"LongKeyCutToEight", u"908172", u"Jq5%Rm8#tail", "908172\0\0"s, "Jq5%Rm8#"},
        Reduction{"NullInsideKeyAccepted", u"908172", u"J\0q"s, "908172\0\0"s,
                  "J\0q\0\0\0\0\0"s},
        // U+0141 and U+0041; U+670D and U+000D.
        Reduction{"TextCodeUnitsCutToLowByte", u"\u0141\u670D", u"Jq5%Rm8#",
                  "\x41\x0D\0\0\0\0\0\0"s, "Jq5%Rm8#"},
        Reduction{"KeyCodeUnitsCutToLowByte", u"908172", u"\u014Aq5%\u5252m8#",
                  "908172\0\0"s, "Jq5%Rm8#"},
        // U+1F600 is the code units D83D DE00: two characters, low bytes 3D 00.
        Reduction{"SurrogatePairIsTwoUnits", u"\U0001F600xyz", u"Jq5%Rm8#",
                  "\x3D\0xyz\0\0\0"s, "Jq5%Rm8#"},
        Reduction{"SurrogatePairsCrossBlock", u"1234567\U0001F600", u"Jq5%Rm8#",
                  "1234567\x3D\0\0\0\0\0\0\0\0"s, "Jq5%Rm8#"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DesCipherText, KeysDifferingOnlyInParityBitsAgree)
{
    // Every byte's lowest bit flipped: "Jq5%Rm8#" -> "Kp4$Sl9\"".
    for (const std::u16string text : {u"908172", u"Now is the time for all "}) {
        EXPECT_EQ(DesCipherHex(text, u"Jq5%Rm8#"), DesCipherHex(text, u"Kp4$Sl9\""));
    }
    // A key bit, not a parity bit: '8' (0x38) and ':' (0x3A).
    EXPECT_NE(DesCipherHex(u"908172", u"Jq5%Rm8#"), DesCipherHex(u"908172", u"Jq5%Rm:#"));
}

TEST(DesCipherText, RefusesTextEndingInNull)
{
    for (const std::u16string text : {u"\0"s, u"908172\0"s, u"12345678\0"s, u"\0\0"s}) {
        try {
            DesCipherHex(text, u"Jq5%Rm8#");
            ADD_FAILURE() << "accepted a text of " << text.size() << " characters ending in U+0000";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Error: the last char is NULL char.");
        }
    }
}

TEST(DesCipherText, RefusalLeavesSubKeysAlone)
{
    DesCipherText(u"908172", u"Jq5%Rm8#");
    const TDesSubKeys before = SubKeys;
    EXPECT_THROW(DesCipherText(u"x\0"s, u"other key"), std::runtime_error);
    EXPECT_EQ(SubKeys, before);
}

TEST(DesCipherText, CallsWithDifferentKeysAreIndependent)
{
    const std::u16string aloneA = DesCipherHex(u"908172", u"Jq5%Rm8#");
    const std::u16string aloneB = DesCipherHex(u"908172", u"Zx9!Lp2@");
    ASSERT_NE(aloneA, aloneB);
    EXPECT_EQ(DesCipherHex(u"908172", u"Zx9!Lp2@"), aloneB);
    EXPECT_EQ(DesCipherHex(u"908172", u"Jq5%Rm8#"), aloneA);
    EXPECT_EQ(DesCipherHex(u"908172", u"Zx9!Lp2@"), aloneB);
}

} // namespace
