/*
 * Checks the path from a register address and a variable type to the text of a value. point parses
 * the notation and resolves it into a Point with a settled format and word order, and
 * decodeRegisters or decodeBit then turns raw input into text. Values that do not fit the variable
 * must be refused with a reason, and so must variables that cannot be read from their address at
 * all.
 */
#include "decode.h"

#include <gtest/gtest.h>

#include <vector>

using namespace PullappModbus;

namespace {

VariableType intType(bool isSigned, unsigned width) {
    return VariableType{ValueKind::Int, isSigned, width};
}
VariableType floatType(unsigned width) {
    return VariableType{ValueKind::Float, true, width};
}
const VariableType kBool{ValueKind::Bool, false, 0};

// Builds the Point for a case and reports a failed step with its reason. Fatal assertions are not
// possible in a function that returns a value, so it falls back to default objects and lets the
// test go on.
Point point(const std::string& notation, const VariableType& type, WordOrder deviceOrder = WordOrder::Big) {
    std::string why;
    std::optional<Address> address = parseAddress(notation);
    EXPECT_TRUE(address) << notation;
    std::optional<Point> p = resolvePoint(1, address.value_or(Address{}), type, deviceOrder, why);
    EXPECT_TRUE(p) << notation << ": " << why;
    return p.value_or(Point{});
}

// One case: the words are listed in the order of their register addresses, before any word order
// is applied.
struct Decoding {
    const char* notation;
    VariableType type;
    WordOrder deviceOrder;
    std::vector<uint16_t> words;
    std::optional<std::string> text;  // nullopt: refused
};

}  // namespace

// With the big order the first register is the high word: {1, 2} is 1 * 65536 + 2 = 65538, and the
// little order needs {2, 1} for the same value. An order in the address beats that of the device.
// Floats are written with enough digits to read back the same value, nine for 32 bits and
// seventeen for 64, hence -123.456001.
TEST(Decoding, TurnsRegisterWordsIntoValueTexts) {
    const WordOrder big = WordOrder::Big;
    const WordOrder little = WordOrder::Little;
    const std::vector<Decoding> cases = {
        {"hr:0", intType(false, 16), big, {65535}, "65535"},
        {"hr:0", intType(true, 16), big, {65535}, "-1"},
        {"hr:0", intType(true, 16), big, {0x7fff}, "32767"},
        {"hr:0", intType(true, 8), big, {0xff80}, "-128"},
        {"hr:0", intType(false, 8), big, {255}, "255"},
        {"hr:0", intType(false, 32), big, {0x0001, 0x0002}, "65538"},
        {"hr:0", intType(false, 32), little, {0x0002, 0x0001}, "65538"},
        {"hr:0:le", intType(false, 32), big, {0x0002, 0x0001}, "65538"},
        {"hr:0:be", intType(false, 32), little, {0x0001, 0x0002}, "65538"},
        {"hr:0", intType(true, 32), big, {0xffff, 0xfffe}, "-2"},
        {"hr:0", intType(true, 64), big, {0xffff, 0xffff, 0xffff, 0xfffd}, "-3"},
        {"hr:0", intType(false, 64), big, {0xffff, 0xffff, 0xffff, 0xffff}, "18446744073709551615"},
        {"hr:0", intType(false, 64), little, {0x0004, 0x0003, 0x0002, 0x0001}, "281483566841860"},
        {"hr:0", floatType(32), big, {0x3fc0, 0x0000}, "1.5"},
        {"hr:0", floatType(32), little, {0x0000, 0x3fc0}, "1.5"},
        {"hr:0", floatType(32), big, {0xc2f6, 0xe979}, "-123.456001"},
        {"hr:0", floatType(64), big, {0x4009, 0x21fb, 0x5444, 0x2d18}, "3.1415926535897931"},
        {"hr:0", floatType(64), little, {0x2d18, 0x5444, 0x21fb, 0x4009}, "3.1415926535897931"},
        {"hr:0:s16", floatType(32), big, {0xfffb}, "-5"},
        {"hr:0:f32", intType(true, 16), big, {0xc2c8, 0x0000}, "-100"},
        {"hr:0:u32", intType(true, 16), big, {0x0000, 0x0005}, "5"},
        {"hr:0", kBool, big, {1}, "t"},
        {"hr:0", kBool, big, {0}, "f"},
        {"ir:0:s32", kBool, big, {0, 1}, "t"},
    };
    for (const Decoding& c : cases) {
        SCOPED_TRACE(c.notation);
        Point p = point(c.notation, c.type, c.deviceOrder);
        // decodeRegisters gets a bare pointer without a length, so the case must supply as many
        // words as the point covers, or it would read past the vector.
        ASSERT_EQ(p.count(), c.words.size());
        std::string why;
        EXPECT_EQ(decodeRegisters(p, c.words.data(), why), c.text) << why;
    }
}

// The format says how to read the registers and the variable type says what may come out. An 8-bit
// variable still reads a whole register, so 256 is refused instead of becoming 0. 0x8000 followed
// by zeros is 2^63, one more than a signed 64-bit variable holds. A bool takes only 0 and 1, and a
// float with a fraction does not fit an integer.
TEST(Decoding, RefusesValuesThatDoNotFitInsteadOfWrappingThem) {
    const WordOrder big = WordOrder::Big;
    const std::vector<Decoding> cases = {
        {"hr:0:u32", intType(false, 16), big, {0x0001, 0x1170}, std::nullopt},  // 70000
        {"hr:0:s32", intType(true, 16), big, {0xffff, 0x7fff}, std::nullopt},   // -32769
        {"hr:0:s16", intType(false, 16), big, {0xffff}, std::nullopt},          // -1
        {"hr:0", intType(false, 8), big, {256}, std::nullopt},
        {"hr:0", intType(true, 8), big, {0x0080}, std::nullopt},  // 128
        {"hr:0:u64", intType(true, 64), big, {0x8000, 0, 0, 0}, std::nullopt},
        {"hr:0:s64", intType(false, 64), big, {0xffff, 0xffff, 0xffff, 0xffff}, std::nullopt},
        {"hr:0:f32", intType(true, 32), big, {0x3fc0, 0x0000}, std::nullopt},              // 1.5
        {"hr:0:f32", intType(false, 16), big, {0xbf80, 0x0000}, std::nullopt},             // -1
        {"hr:0", floatType(32), big, {0x7fc0, 0x0000}, std::nullopt},                      // NaN
        {"hr:0", floatType(32), big, {0x7f80, 0x0000}, std::nullopt},                      // +inf
        {"hr:0:f64", floatType(32), big, {0x7fef, 0xffff, 0xffff, 0xffff}, std::nullopt},  // beyond float
        {"hr:0", kBool, big, {2}, std::nullopt},
        {"hr:0:s16", kBool, big, {0xffff}, std::nullopt},
    };
    for (const Decoding& c : cases) {
        SCOPED_TRACE(c.notation);
        Point p = point(c.notation, c.type, c.deviceOrder);
        std::string why;
        EXPECT_EQ(decodeRegisters(p, c.words.data(), why), std::nullopt);
        // The reason is part of the contract: a refusal without a text fails the test.
        EXPECT_FALSE(why.empty());
    }
}

// The variable type decides the spelling, so the same set bit is "t" for a bool and "1" for an
// integer.
TEST(Decoding, ReadsBitsAsBoolsOrZeroAndOne) {
    std::string why;
    EXPECT_EQ(decodeBit(point("co:3", kBool), true, why), "t");
    EXPECT_EQ(decodeBit(point("di:3", kBool), false, why), "f");
    EXPECT_EQ(decodeBit(point("co:3", intType(false, 16)), true, why), "1");
}

// Without a format in the address, the type's width and sign choose it. A register is the smallest
// unit, so 8-bit integers and bools fall back to a 16-bit format. A named format also sets the
// number of registers: u32 reads two even for a 16-bit variable.
TEST(Decoding, SettlesTheFormatFromTheVariableTypeUnlessTheAddressNamesOne) {
    EXPECT_EQ(point("hr:0", intType(true, 16)).format, Format::S16);
    EXPECT_EQ(point("hr:0", intType(false, 8)).format, Format::U16);
    EXPECT_EQ(point("hr:0", intType(true, 32)).format, Format::S32);
    EXPECT_EQ(point("hr:0", intType(false, 64)).format, Format::U64);
    EXPECT_EQ(point("hr:0", floatType(64)).format, Format::F64);
    EXPECT_EQ(point("hr:0", kBool).format, Format::U16);
    EXPECT_EQ(point("hr:0:u32", intType(true, 16)).format, Format::U32);
    EXPECT_EQ(point("hr:0:u32", intType(true, 16)).count(), 2u);
    EXPECT_EQ(point("co:0", kBool).count(), 1u);
    EXPECT_EQ(point("hr:0", floatType(32), WordOrder::Little).wordOrder, WordOrder::Little);
    EXPECT_EQ(point("hr:0:be", floatType(32), WordOrder::Little).wordOrder, WordOrder::Big);
}

// These addresses are valid by themselves and only fail together with the type. hr:65534 names no
// format, so parseAddress cannot see that a 64-bit float would need registers 65534 to 65537.
TEST(Decoding, RefusesVariablesItCannotRead) {
    struct Case {
        const char* notation;
        VariableType type;
    };
    const std::vector<Case> cases = {
        {"hr:0", VariableType{ValueKind::Str, false, 0}},
        {"hr:0", intType(true, 24)},
        {"hr:0", floatType(16)},
        {"co:0", floatType(32)},
        {"hr:0:f32", kBool},
        {"hr:65534", floatType(64)},
    };
    for (const Case& c : cases) {
        std::string why;
        // The dereference relies on each notation in the list being one that parseAddress accepts.
        EXPECT_FALSE(resolvePoint(1, *parseAddress(c.notation), c.type, WordOrder::Big, why)) << c.notation;
        EXPECT_FALSE(why.empty());
    }
}
