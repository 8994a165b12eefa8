#include "liblodrin/message.h"

#include <gtest/gtest.h>
#include <json/json.h>

using namespace Lodrin;
using Lodrin::Evaluator::Value;

namespace {

std::string format(const Message& m) {
    MessageFormat_Json json;
    return json.format(m);
}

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
    p.addValue(PointValue(5, int32_t(-2147483647 - 1)), false);
    p.addValue(PointValue(6, int64_t(-9223372036854775807 - 1)), false);
    p.addValue(PointValue(7, uint8_t(255)), false);
    p.addValue(PointValue(8, uint16_t(65535)), false);
    p.addValue(PointValue(9, uint32_t(4294967295u)), false);
    p.addValue(PointValue(10, uint64_t(18446744073709551615u)), false);
    p.addValue(PointValue(), false);
    m.points.push_back(p);
    m.points.push_back(Point(2));
    EXPECT_EQ(format(m),
              "{\"points\":[{\"float32\":[0.5],\"float64\":[-0.25],\"int32\":[-2147483648],"
              "\"int64\":[-9223372036854775808],\"int8\":[-8],\"str\":[\"a\\\"b\"],\"tags\":[0,1,2,3,4,5,6,7,"
              "8,9,10],"
              "\"time\":1,\"uint16\":[65535],\"uint32\":[4294967295],\"uint64\":[18446744073709551615],"
              "\"uint8\":[255],\"unk\":[null]},{\"time\":2}],\"sentTime\":0}");
}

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

TEST(MessageFormatJson, RendersAlarmsWithOptionalMembersAndTheirContext) {
    Message m;
    m.sentTime = 5;
    AlarmStateTransition occ;
    occ.alarm = "a1";
    occ.occurrence = "Xy12Xy12Xy12";
    occ.time = 1000;
    occ.rateLimitDelay = 250;
    occ.type = AlarmStateTransition::TYPE_OCC;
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

TEST(MessageFormatJson, RendersTextAndCodeEvents) {
    Message m;
    m.events.push_back(MessageEvent::fromText(10, "ab"));
    m.events.push_back(MessageEvent::fromText(11, "abcdefghij"));
    m.events.push_back(MessageEvent::fromCode(12, 513));
    EXPECT_EQ(format(m),
              "{\"events\":[{\"text\":\"abXX\",\"time\":10},{\"text\":\"abcdefgh\",\"time\":11},"
              "{\"code\":513,\"time\":12}],\"sentTime\":0}");
}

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
