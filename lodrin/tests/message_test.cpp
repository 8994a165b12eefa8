/*
 * Pins the exact JSON text that MessageFormat_Json writes. The first tests compare with literal
 * strings and show the layout: keys in alphabetical order, empty parts left out, values grouped in
 * one array per type. The later ones build messages from tables of awkward numbers and strings,
 * then from random bits, and demand the same bytes as MessageJsonCpp::formatWithJsonCpp. A change
 * to the layout therefore has to be made in both writers and in the literals.
 */
#include "liblodrin/message.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "messagejsoncpp.h"

using namespace Lodrin;
using Lodrin::Evaluator::Value;

namespace {

std::string format(const Message& m) {
    MessageFormat_Json json;
    return json.format(m);
}

// A text that does not parse fails the test but still returns root, so the caller goes on with
// whatever was read.
Json::Value parse(const std::string& text) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors;
    return root;
}

}  // namespace

TEST(MessageFormatJson, RendersOnlyTheSentTimeOfAnEmptyMessage) {
    Message m;
    m.sentTime = 1700000000123u;
    EXPECT_EQ(format(m), "{\"sentTime\":1700000000123}");
}

// Tags 7, 4 and 3 are added in falling order and come out rising. Each type array follows the same
// order, so int16 holds 12 for tag 3 and then -4 for tag 4.
TEST(MessageFormatJson, RendersPointsAsTagsWithOneArrayPerType) {
    Message m;
    m.sentTime = 2000;
    Point p(1500);
    p.addValue(PointValue(7, true), false);
    p.addValue(PointValue(4, int16_t(-4)), false);
    p.addValue(PointValue(3, int16_t(12)), false);
    m.points.push_back(p);
    EXPECT_EQ(format(m),
              "{\"points\":[{\"bool\":[true],\"int16\":[12,-4],\"tags\":[3,4,7],\"time\":1500}],\"sentTime\":"
              "2000}");
}

TEST(MessageFormatJson, RendersEveryPointValueTypeWithItsJsonKind) {
    Message m;
    Point p(1);
    p.addValue(PointValue(1, "a\"b"), false);
    p.addValue(PointValue(2, 0.5f), false);
    p.addValue(PointValue(3, -0.25), false);
    p.addValue(PointValue(4, int8_t(-8)), false);
    // The lowest value is spelled as a subtraction because the minus sign applies only after the
    // literal is read, and 2147483648 alone does not fit an int. The int64 below follows the same
    // pattern.
    p.addValue(PointValue(5, int32_t(-2147483647 - 1)), false);
    p.addValue(PointValue(6, int64_t(-9223372036854775807 - 1)), false);
    p.addValue(PointValue(7, uint8_t(255)), false);
    p.addValue(PointValue(8, uint16_t(65535)), false);
    p.addValue(PointValue(9, uint32_t(4294967295u)), false);
    p.addValue(PointValue(10, uint64_t(18446744073709551615u)), false);
    // A default value has id 0 and no known type, so it leads the tags and puts a null under
    // "unk".
    p.addValue(PointValue(), false);
    m.points.push_back(p);
    // Without values neither tags nor a type array is written, only the time.
    m.points.push_back(Point(2));
    EXPECT_EQ(format(m),
              "{\"points\":[{\"float32\":[0.5],\"float64\":[-0.25],\"int32\":[-2147483648],"
              "\"int64\":[-9223372036854775808],\"int8\":[-8],\"str\":[\"a\\\"b\"],\"tags\":[0,1,2,3,4,5,6,7,"
              "8,9,10],"
              "\"time\":1,\"uint16\":[65535],\"uint32\":[4294967295],\"uint64\":[18446744073709551615],"
              "\"uint8\":[255],\"unk\":[null]},{\"time\":2}],\"sentTime\":0}");
}

// Values have to move with their tags: 9, 2 and 5 hold 1, 2 and 3, so in tag order the uint8 array
// is 2, 3, 1.
TEST(MessageFormatJson, RendersTagsOfAPointInAscendingOrder) {
    Message m;
    Point p(10);
    p.addValue(PointValue(9, uint8_t(1)), false);
    p.addValue(PointValue(2, uint8_t(2)), false);
    p.addValue(PointValue(5, uint8_t(3)), false);
    m.points.push_back(p);
    Json::Value root = parse(format(m));
    const Json::Value& point = root["points"][0];
    ASSERT_EQ(point["tags"].size(), 3u);
    EXPECT_EQ(point["tags"][0].asUInt(), 2u);
    EXPECT_EQ(point["tags"][1].asUInt(), 5u);
    EXPECT_EQ(point["tags"][2].asUInt(), 9u);
    EXPECT_EQ(point["uint8"][0].asUInt(), 2u);
    EXPECT_EQ(point["uint8"][2].asUInt(), 1u);
}

// The alarms go from full to bare. occurrence, rateLimitDelay and context are left out when empty
// or 0, while the third alarm still writes its time of 0.
TEST(MessageFormatJson, RendersAlarmsWithOptionalMembersAndTheirContext) {
    Message m;
    m.sentTime = 5;
    AlarmStateTransition occ;
    occ.alarm = "a1";
    occ.occurrence = "Xy12Xy12Xy12";
    occ.time = 1000;
    occ.rateLimitDelay = 250;
    occ.type = AlarmStateTransition::TYPE_OCC;
    // The context is filled out of order and still comes out by rising tag. The six entries cover
    // the evaluator's types, with null for the one that holds nothing.
    occ.context[3] = Value(uint64_t(7));
    occ.context[1] = Value(true);
    occ.context[2] = Value(int64_t(-2));
    occ.context[4] = Value(1.5);
    occ.context[5] = Value("s");
    occ.context[6] = Value();
    AlarmStateTransition rtn;
    rtn.alarm = "a2";
    rtn.time = 2000;
    rtn.type = AlarmStateTransition::TYPE_RTN;
    AlarmStateTransition unk;
    unk.alarm = "a3";
    // A number that is no known transition type must still give a type name, "unk".
    unk.type = 17;
    m.alarms = {occ, rtn, unk};
    EXPECT_EQ(
        format(m),
        "{\"alarms\":[{\"alarm\":\"a1\",\"context\":{\"bool\":[true],\"float\":[1.5],\"int\":[-2],"
        "\"str\":[\"s\"],\"tags\":[1,2,3,4,5,6],\"uint\":[7],\"unknown\":[null]},"
        "\"occurrence\":\"Xy12Xy12Xy12\",\"rateLimitDelay\":250,\"time\":1000,\"type\":\"occ\"},"
        "{\"alarm\":\"a2\",\"time\":2000,\"type\":\"rtn\"},{\"alarm\":\"a3\",\"time\":0,\"type\":\"unk\"}],"
        "\"sentTime\":5}");
}

// Texts are brought to 4 to 8 characters: "ab" is filled up to "abXX" and the ten letters are cut
// after the h.
TEST(MessageFormatJson, RendersTextAndCodeEvents) {
    Message m;
    m.events.push_back(MessageEvent::fromText(10, "ab"));
    m.events.push_back(MessageEvent::fromText(11, "abcdefghij"));
    m.events.push_back(MessageEvent::fromCode(12, 513));
    EXPECT_EQ(format(m),
              "{\"events\":[{\"text\":\"abXX\",\"time\":10},{\"text\":\"abcdefgh\",\"time\":11},"
              "{\"code\":513,\"time\":12}],\"sentTime\":0}");
}

// Lengths 4 and 5 pass unchanged, which fixes the padding limit at four. Asking an event for the
// kind it does not hold gives an empty string or 0. As 0 is also a code an event can carry, isText
// has to be asked first.
TEST(MessageEvent, PadsShortTextsAndKeepsCodesApart) {
    EXPECT_EQ(MessageEvent::fromText(0, "").text(), "XXXX");
    EXPECT_EQ(MessageEvent::fromText(0, "abcd").text(), "abcd");
    EXPECT_EQ(MessageEvent::fromText(0, "abcde").text(), "abcde");
    MessageEvent code = MessageEvent::fromCode(0, 65535);
    EXPECT_FALSE(code.isText());
    EXPECT_EQ(code.code(), 65535);
    EXPECT_EQ(code.text(), "");
    EXPECT_EQ(MessageEvent::fromText(0, "ab").code(), 0);
}

namespace {

struct RenderCase {
    const char* name;
    Message message;
};

// Values go in through addValue because renderPoint walks point.values without sorting and counts
// on the order it finds there.
Point pointOf(uint64_t time, std::vector<PointValue> values) {
    Point p(time);
    for (const PointValue& v : values) {
        p.addValue(v, false);
    }
    return p;
}

// Takes the vector by value and moves from that copy, so a caller can pass the same points twice,
// as renderCases does with strings.
Message withPoints(std::vector<Point> points) {
    Message m;
    m.sentTime = 1700000000000u;
    m.points = std::move(points);
    return m;
}

PointValue ofType(uint16_t id, uint32_t type) {
    return PointValue::ofType(id, type);
}

// Doubles whose text is easy to get wrong. With 17 significant digits 1e16 still prints in plain
// digits, while 1e17 needs an exponent. 9007199254740993 is 2^53 + 1, which a double cannot hold,
// so it becomes 9007199254740992. -0.0 is listed next to 0.0 because its sign has to survive.
std::vector<double> specialDoubles() {
    return {0.0,
            -0.0,
            0.1,
            1.0,
            -3.0,
            2.5e-8,
            1e15,
            1e16,
            1e17,
            123456789012345678.0,
            9007199254740993.0,
            DBL_MIN,
            std::numeric_limits<double>::denorm_min(),
            DBL_MAX,
            -DBL_MAX,
            std::numeric_limits<double>::quiet_NaN(),
            -std::numeric_limits<double>::quiet_NaN(),
            std::numeric_limits<double>::infinity(),
            -std::numeric_limits<double>::infinity(),
            1.0 / 3.0,
            100.0,
            0.30000000000000004};
}

// After plain text and JSON escapes come valid UTF-8 sequences of two, three and four bytes, then
// broken ones: a lone continuation byte, sequences cut short, an overlong slash, a surrogate. f4
// 8f bf bf is U+10FFFF, the highest code point. The string with a nul needs its length of 12, or
// it would end at the nul.
std::vector<std::string> specialStrings() {
    return {"",
            "plain",
            "quote \" and backslash \\ and slash /",
            std::string("nul \0 inside", 12),
            "\b\f\n\r\t",
            "\x01\x1f\x7f",
            "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
            "lone \x80 continuation",
            "cut \xe2\x82",
            "cut at end \xc3",
            "overlong \xc0\xaf",
            "surrogate \xed\xa0\x80",
            "five byte \xf8\x88\x80\x80\x80",
            "max \xf4\x8f\xbf\xbf",
            "\xff\xfe"};
}

std::vector<RenderCase> renderCases() {
    std::vector<RenderCase> cases;
    cases.push_back({"empty", Message()});
    Message largest;
    largest.sentTime = std::numeric_limits<uint64_t>::max();
    cases.push_back({"largest sent time", largest});
    cases.push_back(
        {"every type at its limits",
         withPoints({pointOf(
             1, {PointValue(1, true), PointValue(2, false), PointValue(3, "s"), PointValue(4, FLT_MAX),
                 PointValue(5, -DBL_MAX), PointValue(6, int8_t(-128)), PointValue(7, int16_t(-32768)),
                 PointValue(8, int32_t(-2147483647 - 1)), PointValue(9, std::numeric_limits<int64_t>::min()),
                 PointValue(10, uint8_t(255)), PointValue(11, uint16_t(65535)),
                 PointValue(12, uint32_t(4294967295u)), PointValue(13, std::numeric_limits<uint64_t>::max()),
                 PointValue(14, int64_t(0)), PointValue(65535, uint8_t(0))})})});
    // These types all reach the default branch of renderPointValue and give null. Where several
    // share a type name, their nulls gather in one array, and the float beside them must stay in
    // its own.
    cases.push_back(
        {"types without a payload share their arrays",
         withPoints({pointOf(2, {ofType(1, PVT_UNK), ofType(2, PVT_UNDEF_2), ofType(3, PVT_UNDEF_4),
                                 ofType(4, PVT_UNDEF_5), ofType(5, 99), PointValue(6, 1.5f)})})});
    cases.push_back({"a point without values", withPoints({Point(3), pointOf(4, {PointValue(1, 2.0)})})});
    std::vector<Point> doubles;
    // One counter runs on through doubles, strings and alarms, so their times differ and the alarm
    // fields further down can be derived from it.
    uint64_t time = 10;
    for (double d : specialDoubles()) {
        // Each number also goes in as a float, which is widened again for printing: 0.1 then reads
        // 0.10000000149011612 under float32.
        doubles.push_back(pointOf(time++, {PointValue(1, d), PointValue(2, static_cast<float>(d))}));
    }
    doubles.push_back(
        pointOf(time++, {PointValue(1, 0.1f), PointValue(2, FLT_MIN), PointValue(3, 16777216.0f),
                         PointValue(4, 3.0f), PointValue(5, -0.0f)}));
    cases.push_back({"special and extreme floats", withPoints(doubles)});
    std::vector<Point> strings;
    for (const std::string& text : specialStrings()) {
        strings.push_back(pointOf(time++, {PointValue(1, text)}));
    }
    cases.push_back({"strings needing escapes and UTF-8", withPoints(strings)});

    Message alarms;
    for (const std::string& text : specialStrings()) {
        AlarmStateTransition a;
        a.alarm = text;
        a.occurrence = text;
        a.time = time++;
        // time has already moved on here. The first alarm has time 48, so its delay is 49 % 3 = 1
        // and its type 49 % 4 = 1. The third gets 51 % 3 = 0, a delay that is left out of the
        // JSON.
        a.rateLimitDelay = static_cast<uint32_t>(time % 3);
        a.type = static_cast<int32_t>(time % 4);
        a.context[1] = Evaluator::Value(text);
        alarms.alarms.push_back(a);
    }
    AlarmStateTransition full;
    full.alarm = "full";
    full.type = AlarmStateTransition::TYPE_OCC;
    // The 22 doubles take tags 1 to 22 and the five values after the loop 23 to 27, so no entry
    // replaces another.
    uint16_t id = 1;
    for (double d : specialDoubles()) {
        full.context[id++] = Evaluator::Value(d);
    }
    full.context[id++] = Evaluator::Value(true);
    full.context[id++] = Evaluator::Value(std::numeric_limits<uint64_t>::max());
    full.context[id++] = Evaluator::Value(std::numeric_limits<int64_t>::min());
    full.context[id++] = Evaluator::Value();
    full.context[id++] = Evaluator::Value("\"x\"");
    alarms.alarms.push_back(full);
    cases.push_back({"alarms with every context type", alarms});

    Message events;
    // The empty text arrives as "XXXX", while the letter, quote, backslash and newline already
    // make four characters and need no padding. 0 and 65535 are the ends of the code range.
    events.events = {MessageEvent::fromText(1, ""), MessageEvent::fromText(2, "a\"\\\n"),
                     MessageEvent::fromText(3, "\xc3\xa9t\xc3\xa9"), MessageEvent::fromCode(4, 0),
                     MessageEvent::fromCode(5, 65535)};
    cases.push_back({"events", events});

    // The order of the three lists and the separators between them are not reached by the cases
    // above.
    Message all = withPoints(strings);
    all.alarms = alarms.alarms;
    all.events = events.events;
    cases.push_back({"points, alarms and events together", all});
    return cases;
}

// Random bytes (often UTF-8 sequences), random bit patterns as doubles: what a table might miss.
Message randomMessage(std::mt19937_64& random) {
    // Gives 0 to n - 1, so n must not be 0.
    auto pick = [&random](uint64_t n) { return random() % n; };
    // Up to 11 bytes. About one in three comes from leads, which holds a quote, a backslash,
    // control bytes and UTF-8 lead bytes, so escapes and broken sequences turn up often.
    auto text = [&]() {
        static const unsigned char leads[] = {0x41, 0x22, 0x5c, 0x0a, 0x01, 0x7f,
                                              0x80, 0xc3, 0xe2, 0xed, 0xf0, 0xf8};
        std::string s;
        for (uint64_t n = pick(12); n > 0; --n) {
            s.push_back(pick(3) == 0 ? static_cast<char>(leads[pick(sizeof(leads))])
                                     : static_cast<char>(random()));
        }
        return s;
    };
    Message m;
    m.sentTime = random();
    // The count is drawn once, when the loop starts, so draws in the body do not change its
    // length. This holds for the loops below too.
    for (uint64_t n = pick(6); n > 0; --n) {
        Point p(random());
        for (uint64_t k = pick(8); k > 0; --k) {
            const uint16_t id = static_cast<uint16_t>(pick(40));
            const uint64_t bits = random();
            PointValue v = PointValue::ofType(id, static_cast<uint32_t>(pick(17)));
            // The same 8 random bytes serve whichever member the type reads, which can give NaN
            // and subnormal floats as well as ordinary numbers.
            std::memcpy(&v.payload, &bits, sizeof(bits));
            // A bool must hold 0 or 1, so random bytes cannot stand in for one: the payload is
            // cleared and then set by whether bits is even.
            if (v.type == PVT_BOOL) {
                v.payload.u64 = 0;
                v.payload.b = bits % 2 == 0;
            } else if (v.type == PVT_STR) {
                v.str = text();
            }
            p.addValue(v, false);
        }
        m.points.push_back(p);
    }
    for (uint64_t n = pick(3); n > 0; --n) {
        AlarmStateTransition a;
        a.alarm = text();
        // Occurrence and delay are each absent about half the time, drawn separately, so the
        // optional members appear in different combinations.
        a.occurrence = pick(2) == 0 ? std::string() : text();
        a.time = random();
        a.rateLimitDelay = pick(2) == 0 ? 0 : static_cast<uint32_t>(random());
        a.type = static_cast<int32_t>(pick(4));
        for (uint64_t k = pick(5); k > 0; --k) {
            const uint64_t bits = random();
            double d;
            std::memcpy(&d, &bits, sizeof(d));
            // One value of each kind is built and one of the six is picked. The tag is below 20,
            // and a repeated tag replaces the earlier entry.
            const Evaluator::Value values[] = {Evaluator::Value(bits % 2 == 0),
                                               Evaluator::Value(bits),
                                               Evaluator::Value(static_cast<int64_t>(bits)),
                                               Evaluator::Value(d),
                                               Evaluator::Value(text()),
                                               Evaluator::Value()};
            a.context[static_cast<uint16_t>(pick(20))] = values[pick(6)];
        }
        m.alarms.push_back(a);
    }
    for (uint64_t n = pick(3); n > 0; --n) {
        m.events.push_back(pick(2) == 0 ? MessageEvent::fromText(random(), text())
                                        : MessageEvent::fromCode(random(), static_cast<uint16_t>(random())));
    }
    return m;
}

}  // namespace

TEST(MessageFormatJson, WritesTheSameBytesAsJsonCppForEveryKindOfContent) {
    for (const RenderCase& c : renderCases()) {
        // EXPECT lets the table run on after a mismatch, so one run names each case that differs.
        EXPECT_EQ(format(c.message), MessageJsonCpp::formatWithJsonCpp(c.message)) << c.name;
    }
}

TEST(MessageFormatJson, WritesTheSameBytesAsJsonCppForRandomMessages) {
    // The fixed seed gives the same messages on each run of a build, so the index in a failure
    // leads back to its input.
    std::mt19937_64 random(20240611);
    for (int i = 0; i < 2000; ++i) {
        const Message m = randomMessage(random);
        // Stops at the first mismatch, since one fault in a writer could otherwise print up to
        // 2000 pairs of long texts.
        ASSERT_EQ(format(m), MessageJsonCpp::formatWithJsonCpp(m)) << "message " << i;
    }
}

// Literal texts catch a change that both writers would share. 0.1 shows all 17 digits, and 3.0 and
// -0.0 keep a fraction so they still read as floats. JSON has no infinity, so 1e+9999 is written,
// a number beyond the range of a double.
TEST(MessageFormatJson, WritesSpecialDoublesAsJsonCppDoes) {
    const std::vector<std::pair<double, std::string>> cases = {{0.1, "0.10000000000000001"},
                                                               {3.0, "3.0"},
                                                               {-0.0, "-0.0"},
                                                               {1e17, "1e+17"},
                                                               {1e16, "10000000000000000.0"},
                                                               {std::nan(""), "null"},
                                                               {HUGE_VAL, "1e+9999"},
                                                               {-HUGE_VAL, "-1e+9999"}};
    for (const auto& c : cases) {
        Message m;
        m.points.push_back(pointOf(0, {PointValue(1, c.first)}));
        EXPECT_EQ(format(m),
                  "{\"points\":[{\"float64\":[" + c.second + "],\"tags\":[1],\"time\":0}],\"sentTime\":0}")
            << c.second;
    }
}
