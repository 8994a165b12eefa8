/*
 * Pins down how a single point value behaves: which texts it takes, how it writes them back, when
 * two values are equal and what copying and moving carry over. The parsing tests set a type, feed
 * in texts and look at both the result and the payload left behind. The copy, move and time stamp
 * tests use the comparison as their main check, so an error in it would blur them too; they
 * therefore read single members as well.
 */
#include "liblodrin/pointvalue.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "liblodrin/clock.h"

using namespace Lodrin;

namespace {

// One text offered to a value of the given type. toText is compared just for accepted texts; the
// refused ones leave it empty.
struct TextCase {
    uint32_t type;
    const char* text;
    bool accepted;
    const char* toText;  // text form after an accepted text
};

}  // namespace

// Integers are tried at the edges of their types: int8 takes -128 and 127 and refuses -129 and
// 128. uint16 refuses a minus sign even in -0, yet takes +5 and writes it back as 5. A string text
// is its length, a comma and exactly that many characters, so in 3,a,b the second comma belongs to
// the string, while 4,hello and 5,hell are both refused.
TEST(PointValue, ParsesPushedTextsWithinTheTypesBounds) {
    const std::vector<TextCase> cases = {
        {PVT_BOOL, "t", true, "t"},
        {PVT_BOOL, "T", true, "t"},
        {PVT_BOOL, "f", true, "f"},
        {PVT_BOOL, "F", true, "f"},
        {PVT_BOOL, "true", false, ""},
        {PVT_BOOL, "1", false, ""},
        {PVT_BOOL, "", false, ""},
        {PVT_BOOL, "-t", false, ""},
        {PVT_STR, "5,hello", true, "5,hello"},
        {PVT_STR, "0,", true, "0,"},
        {PVT_STR, "3,a,b", true, "3,a,b"},
        {PVT_STR, "4,hello", false, ""},
        {PVT_STR, "5,hell", false, ""},
        {PVT_STR, "hello", false, ""},
        {PVT_STR, ",", false, ""},
        {PVT_STR, "-1,", false, ""},
        {PVT_STR, "65536,", false, ""},
        {PVT_STR, "x,a", false, ""},
        {PVT_FLOAT32, "1.5", true, "1.5"},
        {PVT_FLOAT32, "-0.1", true, "-0.100000001"},
        {PVT_FLOAT32, "1e39", false, ""},
        {PVT_FLOAT32, "nan", false, ""},
        {PVT_FLOAT32, "inf", false, ""},
        {PVT_FLOAT32, "-inf", false, ""},
        {PVT_FLOAT32, "1.5x", false, ""},
        {PVT_FLOAT64, "0.1", true, "0.10000000000000001"},
        {PVT_FLOAT64, "-1e300", true, "-1.0000000000000001e+300"},
        {PVT_FLOAT64, "NaN", false, ""},
        {PVT_FLOAT64, "1e400", false, ""},
        {PVT_FLOAT64, " 1", false, ""},
        {PVT_INT8, "-128", true, "-128"},
        {PVT_INT8, "127", true, "127"},
        {PVT_INT8, "128", false, ""},
        {PVT_INT8, "-129", false, ""},
        {PVT_INT8, "a", false, ""},
        {PVT_INT16, "-32768", true, "-32768"},
        {PVT_INT16, "32768", false, ""},
        {PVT_INT32, "-2147483648", true, "-2147483648"},
        {PVT_INT32, "2147483648", false, ""},
        {PVT_INT32, "1.0", false, ""},
        {PVT_INT64, "-9223372036854775808", true, "-9223372036854775808"},
        {PVT_INT64, "9223372036854775808", false, ""},
        {PVT_UINT8, "255", true, "255"},
        {PVT_UINT8, "256", false, ""},
        {PVT_UINT8, "-1", false, ""},
        {PVT_UINT16, "65535", true, "65535"},
        {PVT_UINT16, "-1", false, ""},
        {PVT_UINT16, "-0", false, ""},
        {PVT_UINT16, "+5", true, "5"},
        {PVT_UINT16, "65536", false, ""},
        {PVT_UINT32, "4294967295", true, "4294967295"},
        {PVT_UINT32, "4294967296", false, ""},
        {PVT_UINT64, "18446744073709551615", true, "18446744073709551615"},
        {PVT_UINT64, "18446744073709551616", false, ""},
        {PVT_UINT64, "-18446744073709551615", false, ""},
        {PVT_UINT64, "", false, ""},
        {PVT_UNK, "1", false, ""},
        {PVT_UNDEF_2, "1", false, ""},
        {PVT_UNDEF_4, "1", false, ""},
        {PVT_UNDEF_5, "1", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(pointValueTypeName(c.type)) + " " + c.text);
        // A fresh value per row, so no payload from an earlier text can leak into the result.
        PointValue v = PointValue::ofType(4, c.type);
        EXPECT_EQ(v.fromText(c.text), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(v.toText(), c.toText);
        }
        // Parsing must leave ID and type alone, for refused texts too.
        EXPECT_EQ(v.id, 4);
        EXPECT_EQ(v.type, c.type);
    }
}

// Each value first takes a good text and then a bad one, which has to fail without writing half a
// result: 200 is above the 127 of int8, 99999999999 is above 4294967295, 1e999 overflows a double,
// and 3,ab announces three characters but brings two.
TEST(PointValue, KeepsItsPayloadWhenATextIsRefused) {
    PointValue i = PointValue::ofType(1, PVT_INT8);
    ASSERT_TRUE(i.fromText("-5"));
    EXPECT_FALSE(i.fromText("200"));
    EXPECT_EQ(i.payload.i8, -5);
    PointValue u = PointValue::ofType(1, PVT_UINT32);
    ASSERT_TRUE(u.fromText("7"));
    EXPECT_FALSE(u.fromText("99999999999"));
    EXPECT_EQ(u.payload.u32, 7u);
    PointValue f = PointValue::ofType(1, PVT_FLOAT64);
    ASSERT_TRUE(f.fromText("2.5"));
    EXPECT_FALSE(f.fromText("1e999"));
    EXPECT_EQ(f.payload.f64, 2.5);
    PointValue s = PointValue::ofType(1, PVT_STR);
    ASSERT_TRUE(s.fromText("2,ab"));
    EXPECT_FALSE(s.fromText("3,ab"));
    EXPECT_EQ(s.str, "ab");
}

TEST(PointValue, ComparesIdTypeAndPayload) {
    // NaN is unequal to itself under IEEE rules and the payload comparison keeps that, so two
    // values holding the same NaN differ. In turn 0.0 and -0.0 are equal although their bits are
    // not.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        PointValue a;
        PointValue b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"same int16", PointValue(1, int16_t(5)), PointValue(1, int16_t(5)), true},
        {"other id", PointValue(1, int16_t(5)), PointValue(2, int16_t(5)), false},
        {"other type same bits", PointValue(1, int16_t(5)), PointValue(1, uint16_t(5)), false},
        {"other payload", PointValue(1, int64_t(5)), PointValue(1, int64_t(6)), false},
        {"bool", PointValue(1, true), PointValue(1, true), true},
        {"bool differs", PointValue(1, true), PointValue(1, false), false},
        {"uint8", PointValue(1, uint8_t(200)), PointValue(1, uint8_t(200)), true},
        {"uint32", PointValue(1, uint32_t(7)), PointValue(1, uint32_t(8)), false},
        {"uint64", PointValue(1, uint64_t(7)), PointValue(1, uint64_t(7)), true},
        {"float32", PointValue(1, 1.5f), PointValue(1, 1.5f), true},
        {"float zeros", PointValue(1, 0.0), PointValue(1, -0.0), true},
        {"nan", PointValue(1, nan), PointValue(1, nan), false},
        {"str", PointValue(1, "ab"), PointValue(1, "ab"), true},
        {"str differs", PointValue(1, "ab"), PointValue(1, "abc"), false},
        {"no type", PointValue(), PointValue(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both operators are checked, so that != stays the exact opposite of == for NaN and for
        // values without a type as well.
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.a != c.b, !c.equal);
    }
    // Comparing values of an undefined type is an error, whereas two default values in the table
    // above simply compare as unequal.
    PointValue undef = PointValue::ofType(1, PVT_UNDEF_4);
    try {
        (void)(undef == undef);
        // FAIL records the failure and returns from the test, so it does not end up in the catch
        // block below.
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid type to compare");
    }
}

TEST(PointValue, WritesTextForms) {
    EXPECT_EQ(PointValue().toText(), "???");
    EXPECT_EQ(PointValue(1, int8_t(-3)).toText(), "-3");
    // An 8-bit integer is a character type in C++. Written to a stream unconverted, 65 would come
    // out as the letter A.
    EXPECT_EQ(PointValue(1, uint8_t(65)).toText(), "65");
    // Nine significant digits are enough to read a float back exactly, and 17 do the same for a
    // double.
    EXPECT_EQ(PointValue(1, 1.0f / 3.0f).toText(), "0.333333343");
    EXPECT_EQ(PointValue(1, 1.0 / 3.0).toText(), "0.33333333333333331");
    EXPECT_EQ(PointValue(1, "a,b").toText(), "3,a,b");
}

TEST(PointValue, NamesAndSizesTypes) {
    EXPECT_STREQ(PointValueTypeNames[PVT_UNK], "unk");
    EXPECT_STREQ(PointValueTypeNames[PVT_UNDEF_2], "undef");
    EXPECT_STREQ(PointValueTypeNames[PVT_FLOAT32], "float32");
    EXPECT_STREQ(PointValueTypeNames[PVT_UINT64], "uint64");
    // A number beyond the known types must not run off the name table; it falls back to unk.
    EXPECT_STREQ(pointValueTypeName(99), "unk");
    EXPECT_EQ(PointSizes[PVT_UNK], PointSizeInvalid);
    EXPECT_EQ(PointSizes[PVT_BOOL], 0);
    EXPECT_EQ(PointSizes[PVT_STR], 0);
    EXPECT_EQ(PointSizes[PVT_UNDEF_5], PointSizeInvalid);
    EXPECT_EQ(PointSizes[PVT_FLOAT64], 8);
    EXPECT_EQ(PointSizes[PVT_INT16], 2);
    EXPECT_EQ(PointSizes[PVT_UINT32], 4);
    EXPECT_EQ(pointValueTypeByName("int32"), PVT_INT32);
    EXPECT_EQ(pointValueTypeByName("str"), PVT_STR);
    // undef is a name in the table, but looking it up yields PVT_UNK, just like an unknown name
    // such as int128. For such types the lookup is not the inverse of the table.
    EXPECT_EQ(pointValueTypeByName("undef"), PVT_UNK);
    EXPECT_EQ(pointValueTypeByName("unk"), PVT_UNK);
    EXPECT_EQ(pointValueTypeByName("int128"), PVT_UNK);
}

TEST(TimedPointValue, StartsWithoutTimeAndStampsWithTheEngineClock) {
    TimedPointValue v(3, int32_t(5));
    EXPECT_EQ(v.timestamp, 0u);
    // The stamp has to lie between two readings of the same clock, which needs no assumption about
    // how long the call takes. Equal readings are allowed.
    uint64_t before = Clock::now();
    v.stamp();
    EXPECT_GE(v.timestamp, before);
    EXPECT_LE(v.timestamp, Clock::now());
    EXPECT_TRUE(v == PointValue(3, int32_t(5)));
}

// One slot is reused for strings of different lengths, so leftovers of earlier content would show.
// Forty characters exceed the inline buffer of the common std::string implementations and go to
// the heap, while the other texts fit inside it.
TEST(PointValue, AssignsEveryMemberWhateverTheStringsHeld) {
    const PointValue longText(3, std::string(40, 'x'));
    const PointValue number(4, int32_t(-5));
    const PointValue empty(5, std::string());
    PointValue slot(9, "old");
    slot = number;
    EXPECT_EQ(slot.id, 4);
    EXPECT_EQ(slot.type, uint32_t(PVT_INT32));
    EXPECT_EQ(slot.payload.i32, -5);
    // The number brings an empty string, so the old text has to go even though the new type has no
    // use for it.
    EXPECT_TRUE(slot.str.empty());
    slot = longText;
    EXPECT_TRUE(slot == longText);
    EXPECT_EQ(slot.str, std::string(40, 'x'));
    slot = empty;
    EXPECT_TRUE(slot == empty);
    EXPECT_TRUE(slot.str.empty());
    TimedPointValue timed(number, 77);
    TimedPointValue copy(longText, 1);
    // The time stamp has to come along with ID, type, payload and string.
    copy = timed;
    EXPECT_TRUE(copy == number);
    EXPECT_TRUE(copy.str.empty());
    EXPECT_EQ(copy.timestamp, 77u);
}

TEST(PointValue, CopiesAndMovesEveryMemberWhateverTheStringsHeld) {
    const std::vector<PointValue> values = {PointValue(3, std::string(40, 'x')), PointValue(4, int32_t(-5)),
                                            PointValue(5, std::string()), PointValue(6, "short")};
    for (const PointValue& from : values) {
        // All 16 pairs are run, including a value over its equal, so long, empty and short strings
        // replace one another in both directions.
        for (const PointValue& to : values) {
            const std::string what = from.toText() + " over " + to.toText();
            PointValue copied(from);
            EXPECT_TRUE(copied == from) << what;
            EXPECT_EQ(copied.str, from.str) << what;
            // After this move copied is valid but unspecified and is not read again; the same goes
            // for moved after the assignment below.
            PointValue moved(std::move(copied));
            EXPECT_TRUE(moved == from) << what;
            PointValue assigned(to);
            assigned = std::move(moved);
            EXPECT_TRUE(assigned == from) << what;
            EXPECT_EQ(assigned.str, from.str) << what;
            // The slot begins with time 1 and the temporary brings 2, so a stamp left unassigned
            // would show.
            TimedPointValue slot(to, 1);
            slot = TimedPointValue(from, 2);
            EXPECT_TRUE(slot == from) << what;
            EXPECT_EQ(slot.str, from.str) << what;
            EXPECT_EQ(slot.timestamp, 2u) << what;
        }
    }
}
