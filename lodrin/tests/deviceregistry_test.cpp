/*
 * Loads JSON configurations into a DeviceRegistry and checks what it takes, what it refuses and
 * what it logs, then sends values through the chains of the loaded devices. Small builders put one
 * faulty device, variable, tag or alarm into an otherwise good document, and expectLoad compares
 * the log and a summary of the registry with a table row. Other tests pass chosen times to
 * processRound, or let the registry's own thread run on an injected clock. The persistence test
 * changes the working directory and a static storage setting, so it must restore both.
 */
#include "liblodrin/deviceregistry.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "enginetestutil.h"

using namespace Lodrin;
using namespace EngineTest;

namespace {

// The variable that the builders use by default. Tags and formulas below refer to it as variable 1
// or $1, and several refusals depend on its type being an integer and not a boolean.
const char* const kVar = R"({"id":1,"address":"40001","typeDesc":"int32"})";

// The extra text goes in directly after the key, so it must start with a comma and hold complete
// members. The variables are put between the brackets as they are, so several are joined by
// commas. The key has six characters, which the table of devices uses as its accepted length.
std::string custom(const std::string& extra = "", const std::string& variables = kVar) {
    return R"({"id":"d1","protocol":"custom","key":"secret")" + extra + R"(,"variables":[)" + variables +
           "]}";
}

std::string document(const std::string& devices) {
    return R"({"config":"cfg-7","devices":[)" + devices + "]}";
}

// The text lands inside the array unchanged, so a row can pass two objects joined by a comma, as
// the row for duplicate IDs does.
std::string withTag(const std::string& tag) {
    return document(custom(R"(,"tags":[)" + tag + "]"));
}

std::string withAlarm(const std::string& alarm) {
    return document(custom(R"(,"alarms":[)" + alarm + "]"));
}

// "id:variables/tags/alarms" per device, in ID order.
std::string summary(const DeviceRegistry& registry) {
    // A registry without devices gives an empty string, which is what rows for documents refused
    // as a whole expect. One device with one variable and nothing else gives "d1:1/0/0".
    std::string out;
    for (const std::string& id : registry.getDeviceIds()) {
        auto d = registry.getDevice(id);
        out += (out.empty() ? "" : " ") + id + ":" + std::to_string(d->variables().size()) + "/" +
               std::to_string(d->tags().size()) + "/" + std::to_string(d->alarms().size());
    }
    return out;
}

struct Case {
    const char* name;
    std::string text;
    std::string logged;  // a part of the log; "" when nothing is refused
    std::string loaded;
};

// Each row gets a registry of its own, so nothing loaded by an earlier row can count. The capture
// has to exist before loadConfig, or the refusals would not be in its text.
void expectLoad(const Case& c) {
    DeviceRegistry registry(5, 100);
    LogCapture log;
    registry.loadConfig(c.text);
    const std::string lines = log.text();
    // A row that expects no refusal only rules out the message for partly invalid documents; other
    // log lines may still appear.
    if (c.logged.empty()) {
        EXPECT_EQ(lines.find("Partially invalid"), std::string::npos) << c.name << "\n" << lines;
    } else {
        EXPECT_NE(lines.find(c.logged), std::string::npos) << c.name << "\n" << lines;
    }
    EXPECT_EQ(summary(registry), c.loaded) << c.name;
}

// The common start of messages about a single faulty part. Rows that include it also pin down that
// the part was named directly after it.
const std::string kP = "Partially invalid steward configuration: ";

}  // namespace

// Two kinds of refusal are told apart: a document of the wrong shape is reported as one that could
// not be parsed, while missing or empty devices are reported as no devices. For text that is not
// JSON only the error level is compared, not the wording.
TEST(DeviceRegistry, RefusesBrokenDocumentsWhole) {
    const std::vector<Case> cases = {
        {"not JSON", "{\"config\":", "[   err]", ""},
        {"not an object", "[1,2]", "Could not parse steward configuration: not an object: [1,2]", ""},
        {"no config", R"({"devices":[]})", "Could not parse steward configuration: missing config: {", ""},
        {"config a number", R"({"config":3,"devices":[]})", "config is not a string: {", ""},
        {"no devices", R"({"config":"c"})", ":loadConfig: No devices in config: {", ""},
        {"empty devices", R"({"config":"c","devices":[]})", "No devices in config: ", ""},
        {"devices an object", R"({"config":"c","devices":{}})",
         "Could not parse steward configuration: devices is not an array: {", ""},
    };
    for (const Case& c : cases) {
        expectLoad(c);
    }
    // The document names a config but has no devices. The name must not be taken over either, or
    // getConfig would report a configuration that was never loaded.
    DeviceRegistry registry(5, 100);
    registry.loadConfig(R"({"config":"c"})");
    EXPECT_EQ(registry.getConfig(), "");
}

// The rows stand on both sides of the limits: a key of five characters is refused and one of six
// taken, an address of five characters is refused and one of seven taken, and ports 0 and 65536
// fall just outside the range of a port number.
TEST(DeviceRegistry, RefusesInvalidDevicesAndLoadsTheOthers) {
    const std::string good =
        R"({"id":"ok","protocol":"modbus","ipAddress":"10.0.0.9","port":502,"variables":[)" +
        std::string(kVar) + "]}";
    // The faulty device goes first, so it is devices[0] in the messages, and the good one behind
    // it shows that loading went on after the refusal.
    auto second = [&](const std::string& bad) { return document(bad + "," + good); };
    // A row can look for only one piece of the log, so the two kinds of duplicate device have two
    // rows each over the same document: one for the notice level, one for the wording. In both the
    // device that came first stays.
    const std::vector<Case> cases = {
        {"custom key of 6", second(custom()), "", "d1:1/0/0 ok:1/0/0"},
        {"custom key of 5", second(R"({"id":"d1","protocol":"custom","key":"12345","variables":[{}]})"),
         kP + "devices[0] does not have a valid key: {", "ok:1/0/0"},
        {"address of 7",
         second(R"({"id":"d1","protocol":"x","ipAddress":"1.2.3.4","port":1,"variables":[)" +
                std::string(kVar) + "]}"),
         "", "d1:1/0/0 ok:1/0/0"},
        {"address of 5",
         second(R"({"id":"d1","protocol":"x","ipAddress":"1.2.3","port":1,"variables":[{}]})"),
         "devices[0] does not have a valid ipAddress: ", "ok:1/0/0"},
        {"port 0", second(R"({"id":"d1","protocol":"x","ipAddress":"1.2.3.4","port":0,"variables":[{}]})"),
         "devices[0] does not have a valid port: ", "ok:1/0/0"},
        {"port as text",
         second(R"({"id":"d1","protocol":"x","ipAddress":"1.2.3.4","port":"1","variables":[{}]})"),
         "devices[0] does not have a valid port: ", "ok:1/0/0"},
        {"port 65536",
         second(R"({"id":"d1","protocol":"x","ipAddress":"1.2.3.4","port":65536,"variables":[{}]})"),
         "devices[0] does not have a valid port: ", "ok:1/0/0"},
        {"key a list",
         second(R"({"id":"d1","protocol":"x","ipAddress":"1.2.3.4","port":1,"key":[],"variables":[{}]})"),
         "devices[0] does not have a valid key: ", "ok:1/0/0"},
        {"id a number", second(R"({"id":1,"protocol":"custom","key":"secret","variables":[{}]})"),
         "devices[0] does not have a valid id: ", "ok:1/0/0"},
        {"no protocol", second(R"({"id":"d1","key":"secret","variables":[{}]})"),
         "devices[0] does not have a valid protocol: ", "ok:1/0/0"},
        {"options a list", second(custom(R"(,"protocolOptions":[])")),
         "devices[0] does not have a valid protocolOptions: ", "ok:1/0/0"},
        {"option a float", second(custom(R"(,"protocolOptions":{"unit":1.5})")),
         kP + "devices[0].protocolOptions[unit] does not have a valid type: {", "ok:1/0/0"},
        {"pull delay 0", second(custom(R"(,"pullDelay":0)")),
         "devices[0] does not have a valid pullDelay: ", "ok:1/0/0"},
        {"no variables", second(R"({"id":"d1","protocol":"custom","key":"secret","variables":[]})"),
         "devices[0] does not have a valid variables: ", "ok:1/0/0"},
        {"device not an object", second("7"), kP + "devices[0] is not an object: {", "ok:1/0/0"},
        {"same address and port",
         document(good + "," +
                  R"({"id":"ok2","protocol":"x","ipAddress":"10.0.0.9","port":502,"variables":[)" + kVar +
                  "]}"),
         "[notice] ", "ok:1/0/0"},
        {"same address and port named",
         document(good + "," +
                  R"({"id":"ok2","protocol":"x","ipAddress":"10.0.0.9","port":502,"variables":[)" + kVar +
                  "]}"),
         "addDevice ignored for device with duplicate IP host: device ok2 has the address 10.0.0.9:502 of "
         "device ok",
         "ok:1/0/0"},
        // Without an address a device is known by its ID: custom devices push by themselves.
        {"two custom devices",
         document(custom() + "," + R"({"id":"d2","protocol":"custom","key":"secret2","variables":[)" + kVar +
                  "]}"),
         "", "d1:1/0/0 d2:1/0/0"},
        {"same ID",
         document(good + "," +
                  R"({"id":"ok","protocol":"x","ipAddress":"10.0.0.8","port":502,"variables":[)" + kVar +
                  "]}"),
         "[notice] ", "ok:1/0/0"},
        {"same ID named",
         document(good + "," +
                  R"({"id":"ok","protocol":"x","ipAddress":"10.0.0.8","port":502,"variables":[)" + kVar +
                  "]}"),
         "addDevice ignored for device with duplicate ID: ok", "ok:1/0/0"},
    };
    for (const Case& c : cases) {
        expectLoad(c);
    }
}

TEST(DeviceRegistry, RefusesInvalidVariablesOfADevice) {
    // A valid variable stands before the faulty one, so messages name variables[1]. The device
    // stays loaded with that one variable, because a refused variable does not take its device
    // along.
    auto with = [](const std::string& bad) { return document(custom("", std::string(kVar) + "," + bad)); };
    const std::string v = kP + "devices(id=d1).variables[1] ";
    const std::vector<Case> cases = {
        {"id 0", with(R"({"id":0,"address":"a","typeDesc":"int8"})"), v + "does not have a valid id: {",
         "d1:1/0/0"},
        {"address a number", with(R"({"id":2,"address":3,"typeDesc":"int8"})"),
         v + "does not have a valid address: ", "d1:1/0/0"},
        {"type undef", with(R"({"id":2,"address":"a","typeDesc":"undef"})"),
         v + "does not have a valid typeDesc: ", "d1:1/0/0"},
        {"type unknown", with(R"({"id":2,"address":"a","typeDesc":"int128"})"),
         v + "does not have a valid typeDesc: ", "d1:1/0/0"},
        {"max length 0", with(R"({"id":2,"address":"a","typeDesc":"str","maxStringLength":0})"),
         v + "does not have a valid maxStringLength: ", "d1:1/0/0"},
        {"internal use as text", with(R"({"id":2,"address":"a","typeDesc":"str","internalUse":"no"})"),
         v + "does not have a valid internalUse: ", "d1:1/0/0"},
        {"duplicate", with(R"({"id":1,"address":"b","typeDesc":"bool"})"),
         v + "variable with duplicate ID: {", "d1:1/0/0"},
        {"not an object", with("null"), v + "is not an object: {", "d1:1/0/0"},
        {"good one",
         with(R"({"id":2,"address":"b","typeDesc":"str","maxStringLength":8,"internalUse":true})"), "",
         "d1:2/0/0"},
    };
    for (const Case& c : cases) {
        expectLoad(c);
    }
}

TEST(DeviceRegistry, RefusesInvalidTagsOfADevice) {
    const std::string t = kP + "devices(id=d1).tags[0] ";
    // Faults in logEvent and trigger values are reported under the word trigger instead of tags,
    // hence a second prefix with the same index.
    const std::string g = kP + "devices(id=d1).trigger[0] ";
    // A refused tag leaves the device and its variable in place, so most rows expect "d1:1/0/0".
    // The upper interval row is one millisecond over a day, 24 * 3600 * 1000 = 86400000. Formulas
    // are in postfix order: "$1 5" leaves two values and no operator, "$1" alone gives an integer
    // where a boolean is needed, and "$1 5 >" is complete.
    const std::vector<Case> cases = {
        {"id too large", withTag(R"({"id":70000,"variable":1,"interval":1000,"stableValue":false})"),
         t + "does not have a valid id: {", "d1:1/0/0"},
        {"variable missing", withTag(R"({"id":3,"interval":1000,"stableValue":false})"),
         t + "does not have a valid variable: ", "d1:1/0/0"},
        {"interval 4", withTag(R"({"id":3,"variable":1,"interval":4,"stableValue":false})"),
         t + "does not have a valid interval: ", "d1:1/0/0"},
        {"interval above a day", withTag(R"({"id":3,"variable":1,"interval":86400001,"stableValue":false})"),
         t + "does not have a valid interval: ", "d1:1/0/0"},
        {"stable value missing", withTag(R"({"id":3,"variable":1,"interval":1000})"),
         t + "does not have a valid stableValue: ", "d1:1/0/0"},
        {"aggregator a number",
         withTag(R"({"id":3,"variable":1,"interval":1000,"stableValue":false,"aggregator":1})"),
         t + "does not have a valid aggregator: ", "d1:1/0/0"},
        {"log event a number",
         withTag(R"({"id":3,"variable":1,"interval":1000,"stableValue":false,"logEvent":1})"),
         t + "does not have a valid logEvent: ", "d1:1/0/0"},
        {"unknown log event",
         withTag(R"({"id":3,"variable":1,"interval":1000,"stableValue":false,"logEvent":"sometimes"})"),
         g + "unknown logEventType.\n", "d1:1/0/0"},
        {"unregistered variable", withTag(R"({"id":3,"variable":2,"interval":1000,"stableValue":false})"),
         t + "variable is not registered: {", "d1:1/0/0"},
        {"change with aggregator",
         withTag(
             R"({"id":3,"variable":1,"interval":1000,"stableValue":true,"logEvent":"change","aggregator":"avg"})"),
         t + "cannot have aggregator for stableValue: {", "d1:1/0/0"},
        {"unknown aggregator",
         withTag(R"({"id":3,"variable":1,"interval":1000,"stableValue":false,"aggregator":"median"})"),
         t + "does not have a valid aggregator: {", "d1:1/0/0"},
        {"aggregator for another type",
         withTag(R"({"id":3,"variable":1,"interval":1000,"stableValue":false,"aggregator":"longest"})"),
         t + "does not have a valid aggregator for the type of its variable: {", "d1:1/0/0"},
        {"trigger missing",
         withTag(R"({"id":3,"variable":1,"interval":1000,"stableValue":false,"logEvent":"trigger"})"),
         g + "missing trigger formula.\n", "d1:1/0/0"},
        {"trigger incomplete",
         withTag(
             R"({"id":3,"variable":1,"interval":1000,"stableValue":false,"logEvent":"trigger","trigger":"$1 5"})"),
         g + "has invalid expression: $1 5\n", "d1:1/0/0"},
        {"trigger on an unknown variable",
         withTag(
             R"({"id":3,"variable":1,"interval":1000,"stableValue":false,"logEvent":"trigger","trigger":"$9 1 =="})"),
         g + "has invalid expression: $9 1 ==\n", "d1:1/0/0"},
        {"trigger not boolean",
         withTag(
             R"({"id":3,"variable":1,"interval":1000,"stableValue":false,"logEvent":"trigger","trigger":"$1"})"),
         g + "has expression with invalid result type: $1\n", "d1:1/0/0"},
        {"trigger a number",
         withTag(
             R"({"id":3,"variable":1,"interval":1000,"stableValue":false,"logEvent":"trigger","trigger":5})"),
         g + "has invalid expression: 5", "d1:1/0/0"},
        {"duplicate",
         withTag(
             R"({"id":3,"variable":1,"interval":1000,"stableValue":false},{"id":3,"variable":1,"interval":500,"stableValue":true})"),
         kP + "devices(id=d1).tags[1] tag with duplicate ID: {", "d1:1/1/0"},
        {"not an object", withTag("[]"), t + "is not an object: {", "d1:1/0/0"},
        {"good trigger",
         withTag(
             R"({"id":3,"variable":1,"interval":1000,"stableValue":false,"logEvent":"trigger","trigger":"$1 5 >"})"),
         "", "d1:1/1/0"},
    };
    for (const Case& c : cases) {
        expectLoad(c);
    }
}

TEST(DeviceRegistry, DerivesTheLogEventLimitAndMethodOfATag) {
    DeviceRegistry registry(5, 100);
    // Tags 3, 4 and 6 leave logEvent out, so it has to follow from stableValue: true gives change,
    // false gives interval. Tag 5 names its event and also sets stableValue, to show which of the
    // two wins.
    registry.loadConfig(withTag(
        R"({"id":3,"variable":1,"interval":1000,"stableValue":true},)"
        R"({"id":4,"variable":1,"interval":1000,"stableValue":false},)"
        R"({"id":5,"variable":1,"interval":7,"stableValue":true,"logEvent":"trigger","trigger":"$1 0 >"},)"
        R"({"id":6,"variable":1,"interval":60000,"stableValue":false,"aggregator":"avg"})"));
    auto d = registry.getDevice("d1");
    ASSERT_TRUE(d);
    ASSERT_EQ(d->tags().size(), 4u);
    auto change = d->findTag(3);
    EXPECT_EQ(change->logEvent, DeviceTag::LOG_EVENT_CHANGE);
    EXPECT_TRUE(change->stableValue);
    // An hour of 3600000 ms divided by the interval of 1000 ms. The interval tag below has no such
    // limit and reports 0.
    EXPECT_EQ(change->maxValuesPerHour, 3600);
    EXPECT_EQ(change->aggregator, Evaluator::AggregatorMethod::UNKNOWN);
    auto interval = d->findTag(4);
    EXPECT_EQ(interval->logEvent, DeviceTag::LOG_EVENT_INTERVAL);
    EXPECT_EQ(interval->maxValuesPerHour, 0);
    // An interval tag without an aggregator takes the last value, while a change tag has no
    // aggregator at all.
    EXPECT_EQ(interval->aggregator, Evaluator::AggregatorMethod::LAST);
    auto trigger = d->findTag(5);
    EXPECT_EQ(trigger->logEvent, DeviceTag::LOG_EVENT_TRIGGER);
    // The document says true, but a trigger tag does not keep it.
    EXPECT_FALSE(trigger->stableValue);
    // 3600000 / 7 is 514285.7, cut to a whole number.
    EXPECT_EQ(trigger->maxValuesPerHour, 514285);
    EXPECT_EQ(trigger->trigger, "$1 0 >");
    EXPECT_EQ(d->findTag(6)->aggregator, Evaluator::AggregatorMethod::AVG);
    // The range is a pair of iterators over the tags of variable 1. Their order is checked too, so
    // the comparison needs no sorting.
    auto range = d->tagsOf(1);
    std::vector<uint16_t> ids;
    for (auto it = range.first; it != range.second; ++it) {
        ids.push_back(it->second->id);
    }
    EXPECT_EQ(ids, (std::vector<uint16_t>{3, 4, 5, 6}));
}

TEST(DeviceRegistry, RefusesInvalidAlarmsOfADevice) {
    const std::string a = kP + "devices(id=d1).alarms[0]";
    // The two alarm types differ in what their formula may give: a unary alarm takes the integer
    // of "$1", while a boolean alarm needs a boolean result and a normalValue besides. Delays are
    // optional one by one, as the first row sets only onResetDelay, but a delay that is given must
    // be a number and not negative.
    const std::vector<Case> cases = {
        {"reset delay on only", withAlarm(R"({"id":"a","type":"unary","formula":"$1","onResetDelay":100})"),
         "", "d1:1/0/1"},
        {"reset delay as text",
         withAlarm(R"({"id":"a","type":"unary","formula":"$1","offResetDelay":"100"})"),
         a + " does not have a valid offResetDelay: {", "d1:1/0/0"},
        {"negative delay", withAlarm(R"({"id":"a","type":"unary","formula":"$1","onDelay":-1})"),
         a + " does not have a valid onDelay: {", "d1:1/0/0"},
        {"id a number", withAlarm(R"({"id":1,"type":"unary","formula":"$1"})"),
         a + " does not have a valid id: ", "d1:1/0/0"},
        {"no type", withAlarm(R"({"id":"a","formula":"$1"})"),
         a + " does not have a valid type: ", "d1:1/0/0"},
        {"no formula", withAlarm(R"({"id":"a","type":"unary"})"),
         a + " does not have a valid formula: ", "d1:1/0/0"},
        {"ignore duplicates as text",
         withAlarm(R"({"id":"a","type":"unary","formula":"$1","ignoreDuplicates":"yes"})"),
         a + " does not have a valid ignoreDuplicates: ", "d1:1/0/0"},
        {"boolean without normal value", withAlarm(R"({"id":"a","type":"boolean","formula":"$1 1 >"})"),
         a + " does not have a valid normalValue: ", "d1:1/0/0"},
        {"other type", withAlarm(R"({"id":"a","type":"ternary","formula":"$1"})"),
         a + " has invalid alarm type: ternary\n", "d1:1/0/0"},
        {"boolean on an integer",
         withAlarm(R"({"id":"a","type":"boolean","formula":"$1","normalValue":false})"),
         a + " has expression with invalid result type: $1\n", "d1:1/0/0"},
        {"unary on an integer", withAlarm(R"({"id":"a","type":"unary","formula":"$1"})"), "", "d1:1/0/1"},
        {"broken formula", withAlarm(R"({"id":"a","type":"unary","formula":"$1 >"})"),
         a + " has invalid expression: Unexpected oper_gt in expression (expected value or variable)\n",
         "d1:1/0/0"},
        {"unknown variable", withAlarm(R"({"id":"a","type":"unary","formula":"$4"})"),
         a + " has invalid expression: Undefined variable: $4\n", "d1:1/0/0"},
        {"empty formula", withAlarm(R"({"id":"a","type":"unary","formula":""})"),
         a + " has invalid expression: ", "d1:1/0/0"},
        {"duplicate",
         withAlarm(R"({"id":"a","type":"unary","formula":"$1"},{"id":"a","type":"unary","formula":"$1"})"),
         kP + "devices(id=d1).alarms[1] alarm with duplicate ID: {", "d1:1/0/1"},
    };
    for (const Case& c : cases) {
        expectLoad(c);
    }
}

TEST(DeviceRegistry, ConvertsTheLegacyFormWhereEveryTagIsItsVariable) {
    // There is no variables list here; the address and type stand in the tags. The second tag
    // lacks internalUse, so the variable made from it is refused, and then its tag is refused as
    // well for want of a variable. One omission therefore gives the two messages checked below.
    const std::string legacy =
        R"({"config":"c","devices":[{"id":"d1","protocol":"custom","key":"secret","tags":[)"
        R"({"id":5,"address":"a5","typeDesc":"uint16","internalUse":false,"interval":1000,"stableValue":true,"realTimeInterval":5},)"
        R"({"id":6,"address":"a6","typeDesc":"str","interval":1000,"stableValue":false}]}]})";
    DeviceRegistry registry(5, 100);
    LogCapture log;
    registry.loadConfig(legacy);
    EXPECT_TRUE(log.contains(kP + "devices(id=d1).variables[1] does not have a valid internalUse: "));
    EXPECT_TRUE(log.contains(kP + "devices(id=d1).tags[1] variable is not registered: "));
    auto d = registry.getDevice("d1");
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->findVariable(5));
    EXPECT_EQ(d->findVariable(5)->type, PVT_UINT16);
    EXPECT_EQ(d->findVariable(5)->address, "a5");
    ASSERT_TRUE(d->findTag(5));
    // The variable and the tag made from one legacy entry share its ID.
    EXPECT_EQ(d->findTag(5)->variable, 5);
    EXPECT_EQ(d->tags().size(), 1u);
}

TEST(DeviceRegistry, BuildsTheDeviceAndItsDescription) {
    DeviceRegistry registry(5, 100);
    // The same document is loaded twice and differs only in its key. The first load must leave the
    // registry empty, so what is checked after the second cannot come from the first.
    registry.loadConfig(document(
        R"({"id":"m1","protocol":"modbus","ipAddress":"192.168.7.7","port":502,"pullDelay":250,"key":[0],)"
        R"("protocolOptions":{"unit":3,"mode":"rtu","none":null},"variables":[)"
        R"({"id":2,"address":"40002","typeDesc":"uint16"},{"id":1,"address":"40001","typeDesc":"float32"},)"
        R"({"id":3,"address":"c","typeDesc":"str"},{"id":4,"address":"d","typeDesc":"bool","internalUse":true},)"
        R"({"id":5,"address":"40002","typeDesc":"int64"}]})"));
    EXPECT_EQ(summary(registry), "");  // a non-custom key that is a list is refused
    registry.loadConfig(document(
        R"({"id":"m1","protocol":"modbus","ipAddress":"192.168.7.7","port":502,"pullDelay":250,"key":"k",)"
        R"("protocolOptions":{"unit":3,"mode":"rtu","none":null},"variables":[)"
        R"({"id":2,"address":"40002","typeDesc":"uint16"},{"id":1,"address":"40001","typeDesc":"float32"},)"
        R"({"id":3,"address":"c","typeDesc":"str"},{"id":4,"address":"d","typeDesc":"bool","internalUse":true},)"
        R"({"id":5,"address":"40002","typeDesc":"int64"}]})"));
    EXPECT_EQ(registry.getConfig(), "cfg-7");
    auto d = registry.getDevice("m1");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->key, "k");
    EXPECT_EQ(d->pullAppKey.size(), 12u);
    EXPECT_EQ(d->port, 502);
    EXPECT_EQ(d->pullDelay, 250);
    // Options are kept as text, so the number 3 becomes "3", and an option that is null is left
    // out.
    EXPECT_EQ(d->protocolOptions, (std::map<std::string, std::string>{{"mode", "rtu"}, {"unit", "3"}}));
    // Variables 2 and 5 share this address, and the lookup gives 2, which is both the first in the
    // document and the lower ID.
    EXPECT_EQ(d->findVariableByAddress("40002")->id, 2);
    // The document sets no maxStringLength, so this is the default.
    EXPECT_EQ(d->findVariable(3)->maxStringLength, 32);
    // A device is found by its bare address or by address, semicolon and port. With a port given,
    // that port has to match, and an empty address finds nothing although other devices may have
    // none.
    EXPECT_EQ(registry.findDeviceByAddress("192.168.7.7"), d);
    EXPECT_EQ(registry.findDeviceByAddress("192.168.7.7;502"), d);
    EXPECT_FALSE(registry.findDeviceByAddress("192.168.7.7;503"));
    EXPECT_FALSE(registry.findDeviceByAddress(""));
    // The description lists the variables under the name tags and sorts them by ID, though the
    // document gives 2 before 1. The internal variable 4 is left out, as are the key and the
    // config name. Integer types are split into a width and a sign: uint16 becomes int, unsigned,
    // width 16.
    EXPECT_EQ(
        DeviceRegistry::deviceDescription(*d),
        R"({"id":"m1","ipAddress":"192.168.7.7","port":502,"protocolOptions":{"mode":"rtu","unit":"3"},)"
        R"("pullDelay":250,"tags":[)"
        R"({"address":"40001","id":1,"interval":5,"realTimeInterval":5,"stableValue":false,"type":"float","width":32},)"
        R"({"address":"40002","id":2,"interval":5,"realTimeInterval":5,"signed":false,"stableValue":false,"type":"int","width":16},)"
        R"({"address":"c","id":3,"interval":5,"maxStringLength":32,"realTimeInterval":5,"stableValue":false,"type":"str"},)"
        R"({"address":"40002","id":5,"interval":5,"realTimeInterval":5,"signed":true,"stableValue":false,"type":"int","width":64}]})");
    const std::string oldKey = d->pullAppKey;
    // Taken before the reload, because afterwards the registry no longer gives out a queue for
    // this device.
    auto oldInput = registry.getHistoricalInput("m1");
    // An empty text unloads everything: the devices, the config name and the queues.
    registry.loadConfig("");
    EXPECT_TRUE(registry.getDeviceIds().empty());
    EXPECT_EQ(registry.getConfig(), "");
    EXPECT_FALSE(registry.getHistoricalInput("m1"));
    oldInput->push(TimedPointValue(PointValue(1, 1.0f), 5));  // a holder's queue stays usable
}

TEST(DeviceRegistry, RunsEveryValueThroughTheChainOfItsDevice) {
    DeviceRegistry registry(5, 100);
    registry.setRealTimeEnabled(true);
    registry.loadConfig(document(
        custom(R"(,"tags":[{"id":7,"variable":1,"interval":1000,"stableValue":false,"aggregator":"max"}],)"
               R"("alarms":[{"id":"hot","type":"boolean","formula":"$1 10 >","normalValue":false}])")));
    // The stamps are 105, 112 and 108, so the last value pushed is not the one with the latest
    // time. Each value goes to all three inputs, since the real-time, historical and alarm paths
    // each read a queue of their own.
    for (int32_t v : {5, 12, 8}) {
        const TimedPointValue value(PointValue(1, v), 100 + static_cast<uint64_t>(v));
        registry.getRealTimeInput("d1")->push(value);
        registry.getHistoricalInput("d1")->push(value);
        registry.getAlarmInput("d1")->push(value);
    }
    // Pushing only queues the values; there is nothing to fetch until a round has processed them.
    EXPECT_FALSE(registry.getPointSource("d1"));
    registry.processRound(2000);

    auto rt = registry.getRealTimeOutput("d1")->tryPop();
    ASSERT_TRUE(rt);
    // The three values end up in a single point, stamped with the end of their interval and not
    // with a time of their own. It carries 8, the value that was pushed last, although 12 has the
    // later stamp.
    EXPECT_EQ(rt->time, 500u);
    EXPECT_EQ(rt->values.begin()->payload.i32, 8);
    EXPECT_TRUE(registry.getRealTimeOutput("d1")->empty());

    auto source = registry.getPointSource("d1");
    ASSERT_TRUE(source);
    Message message;
    source->fetch(message);
    ASSERT_EQ(message.points.size(), 1u);
    // The tag's interval of 1000 ms closes at 1000, and max picks 12 out of 5, 12 and 8. The value
    // carries the ID 7 of the tag, not the ID 1 of the variable.
    EXPECT_EQ(message.points[0].time, 1000u);
    EXPECT_EQ(message.points[0].values.begin()->id, 7);
    EXPECT_EQ(message.points[0].values.begin()->payload.i32, 12);
    source->fetch(message);  // nothing more is unread; the page stays open for more points
    EXPECT_EQ(message.points.size(), 1u);
    EXPECT_FALSE(source->atEnd());

    auto alarms = registry.getAlarmOutput("d1");
    std::vector<int32_t> types;
    for (auto t = alarms->tryPop(); t; t = alarms->tryPop()) {
        types.push_back(t->type);
    }
    // The formula is "$1 10 >" with false as normal. The value 5 gives a first report of the
    // normal state, 12 an occurrence and 8 the return from it.
    EXPECT_EQ(types, (std::vector<int32_t>{AlarmStateTransition::TYPE_RTN, AlarmStateTransition::TYPE_OCC,
                                           AlarmStateTransition::TYPE_RTN}));
    // An unknown device gives a null queue, so callers have to test the result before they push or
    // pop.
    EXPECT_FALSE(registry.getRealTimeInput("nope"));
    EXPECT_FALSE(registry.getAlarmOutput("nope"));
}

TEST(DeviceRegistry, DropsRealTimeValuesUntilRealTimeIsEnabled) {
    DeviceRegistry registry(5, 100);
    registry.loadConfig(document(custom()));
    // The round at 2000 is late enough to close the interval of this value, as in the test above,
    // so an empty output can only come from real time not being enabled.
    registry.getRealTimeInput("d1")->push(TimedPointValue(PointValue(1, int32_t(1)), 100));
    registry.processRound(2000);
    EXPECT_TRUE(registry.getRealTimeOutput("d1")->empty());
}

TEST(DeviceRegistry, ItsThreadRunsRoundsAtTheInjectedEngineTime) {
    // Atomic, because the registry's thread reads the clock while the test sets it.
    std::atomic<uint64_t> now{1000};
    DeviceRegistry registry(5, 100, [&now] { return now.load(); });
    registry.setRealTimeEnabled(true);
    registry.loadConfig(document(custom()));
    registry.start();
    registry.getRealTimeInput("d1")->push(TimedPointValue(PointValue(1, int32_t(1)), 1100));
    // Set only after the push, so the value is already queued when the clock passes the end of its
    // interval at 1500.
    now = 1501;
    auto output = registry.getRealTimeOutput("d1");
    // Waits at most 200 * 10 ms, two seconds, for the thread. If nothing comes, the check of the
    // popped point below fails instead of the test hanging.
    for (int i = 0; i < 200 && output->empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    registry.stop();
    auto point = output->tryPop();
    ASSERT_TRUE(point);
    EXPECT_EQ(point->time, 1500u);
    registry.stop();  // a second stop changes nothing
}

TEST(DeviceRegistry, QuotesTheDocumentWithoutDeviceKeys) {
    // Only members named exactly "key" are masked, at whatever depth, and the spaces around the
    // colon stay. The escaped quote inside the first value must not end it early, or the rest of
    // the key would be left standing.
    EXPECT_EQ(maskDeviceKeys(R"({"id":"d","key" : "s3cr\"et","keys":"x","k":{"key":"y"}})"),
              R"({"id":"d","key" : "***","keys":"x","k":{"key":"***"}})");
    // A "key" that is an array element and one with a number as its value stay as they are. A
    // string that is never closed is masked up to the end of the text.
    EXPECT_EQ(maskDeviceKeys(R"(["key", "key":5, "key":"unterminated)"), R"(["key", "key":5, "key":"***")");
    EXPECT_EQ(maskDeviceKeys("\"key\":\"" + std::string(1000000, 'a') + "\""), R"("key":"***")");
    DeviceRegistry registry(5, 100);
    LogCapture log;
    registry.loadConfig(document(R"({"id":"d1","protocol":"custom","key":"topsecret","variables":[]})"));
    // This document breaks off, so it cannot be parsed and its raw text is what the log quotes.
    // The masking therefore has to work on text, not on parsed members.
    registry.loadConfig(R"({"config":"c","devices":[{"key":"topsecret"},)");
    const std::string lines = log.text();
    EXPECT_NE(lines.find(R"("key":"***")"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("topsecret"), std::string::npos) << lines;
}

TEST(DeviceRegistry, QuotesOnlyTheBeginningOfALargeDocumentInItsRefusals) {
    std::string devices;
    // The 300 devices are refused for their empty variables, and their keys share a beginning that
    // occurs nowhere else, so one search below covers them all.
    for (int i = 0; i < 300; ++i) {
        devices += std::string(i ? "," : "") + R"({"id":"d)" + std::to_string(i) +
                   R"(","protocol":"custom","key":"k3y-)" + std::to_string(i) + R"(","variables":[]})";
    }
    const std::string config = R"({"config":"big","devices":[)" + devices + R"(,{"id":"bad"}]})";
    DeviceRegistry registry(5, 100);
    LogCapture log;
    registry.loadConfig(config);
    const std::string lines = log.text();
    // Indexes count from 0, so the device added after the 300 others is devices[300].
    const size_t at = lines.find("devices[300]");
    ASSERT_NE(at, std::string::npos) << lines.substr(0, 1000);
    const std::string line = lines.substr(at, lines.find('\n', at) - at);
    // The quoted part may take up to 4096 bytes, and 200 more are left for the message before it
    // and the size note after it.
    EXPECT_LT(line.size(), 4096u + 200u);
    // The note gives the size of the whole document, so a reader of the log can tell that the
    // quote was cut and by how much.
    EXPECT_NE(line.find("... (" + std::to_string(config.size()) + " bytes)"), std::string::npos) << line;
    EXPECT_EQ(lines.find("k3y-"), std::string::npos);
    registry.loadConfig("");
}

// A chain that ends (a reload, the agent's stop) stores everything it took, however much of it its
// output had room for in one pass, and the point of values stamped ahead of the clock as pushed ones
// may be: the next chain over the same page files hands out every point.
TEST(DeviceRegistry, StoresEverythingItsChainTookWhenItEnds) {
    namespace fs = boost::filesystem;
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("registry-%%%%-%%%%");
    fs::create_directories(dir);
    const fs::path before = fs::current_path();
    // The test hands the registry no directory for its page files, so it makes a fresh one the
    // working directory. Files left by another run would add points to the result.
    fs::current_path(dir);
    // Turned on before either registry loads its devices, and turned off again only after both are
    // gone.
    ProcessorStorage::setPersistentStorage(true);
    const std::string config =
        withTag(R"({"id":7,"variable":1,"interval":5,"stableValue":true,"logEvent":"change"})");
    std::vector<uint64_t> times;
    {
        // The clock stands still at 1000 while the values are stamped 600 to 1099, so the last 99
        // lie ahead of it and would not be due in an ordinary round.
        DeviceRegistry registry(5, 100, [] { return uint64_t{1000}; });
        registry.loadConfig(config);
        for (int32_t i = 0; i < 500; ++i) {
            registry.getHistoricalInput("d1")->push(
                TimedPointValue(PointValue(1, i), 600 + static_cast<uint64_t>(i)));
        }
        // Unloading ends the chain, and that is the step under test: what has not been stored by
        // the time this returns is missing from the second registry.
        registry.loadConfig("");
    }
    {
        DeviceRegistry registry(5, 100, [] { return uint64_t{1000}; });
        registry.loadConfig(config);
        // The storage thread reads the page file in.
        for (int wait = 0; wait < 500 && times.size() < 500; ++wait) {
            // There is no source until a page has been read in, so a null result means wait and
            // ask again. The loop gives up after 500 turns, about five seconds of waiting, and the
            // comparison at the end then shows which points are missing.
            auto source = registry.getPointSource("d1");
            if (!source) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            Message m;
            source->fetch(m);
            for (const Point& p : m.points) {
                times.push_back(p.time);
            }
        }
        registry.loadConfig("");
    }
    ProcessorStorage::setPersistentStorage(false);
    // The working directory goes back before the removal, since later tests must not run in a
    // directory that no longer exists.
    fs::current_path(before);
    fs::remove_all(dir);
    std::vector<uint64_t> expected;
    for (uint64_t t = 600; t < 1100; ++t) {
        expected.push_back(t);
    }
    // Comparing the whole list in the order of arrival catches a lost, a repeated and a misplaced
    // point at once.
    EXPECT_EQ(times, expected);
}

// A gateway's quiet devices cost the rounds nothing: a round runs the chains a value reached and
// those waiting for an interval to close, until they are idle again.
TEST(DeviceRegistry, RunsOnlyTheChainsWithWorkInItsRounds) {
    DeviceRegistry registry(5, 100);
    std::string devices;
    for (int i = 0; i < 50; ++i) {
        devices +=
            std::string(i == 0 ? "" : ",") + R"({"id":"g)" + std::to_string(i) +
            R"(","protocol":"custom","key":"secret","variables":[)" + kVar +
            R"(],"tags":[{"id":7,"variable":1,"interval":1000,"stableValue":false,"aggregator":"max"}]})";
    }
    registry.loadConfig(document(devices));
    // The count of chains run is taken from a log line, so the level is raised for it. The old
    // level is kept and put back after the last round.
    const uint16_t savedLevel = Fenlo::GetLogLevel();
    Fenlo::SetLogLevel(9);
    // Runs one round and counts the chains in it by their log line. The capture is made anew on
    // each call, so lines of earlier rounds are not counted again.
    auto chainsRun = [&registry](uint64_t now) {
        LogCapture log;
        registry.processRound(now);
        const std::string text = log.text();
        size_t count = 0;
        const std::string line = "DeviceRegistry: Combining values for device ";
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
            ++count;
        }
        return count;
    };
    std::vector<size_t> runs;
    runs.push_back(chainsRun(1000));
    runs.push_back(chainsRun(1100));
    // Only device g7 gets a value. Its stamp of 1500 puts it in the interval that closes at 2000,
    // so its chain has to stay awake over the following rounds.
    registry.getHistoricalInput("g7")->push(TimedPointValue(PointValue(1, int32_t(42)), 1500));
    for (uint64_t now : {1600, 1700, 2100, 2200}) {
        runs.push_back(chainsRun(now));
    }
    Fenlo::SetLogLevel(savedLevel);
    // At 1000 all 50 new chains run once, and at 1100 none has work. At 1600 the value reaches g7,
    // at 1700 that chain waits for its interval, at 2100 it closes the interval, and at 2200 it is
    // idle again.
    EXPECT_EQ(runs, (std::vector<size_t>{50, 0, 1, 1, 1, 0}));
    auto source = registry.getPointSource("g7");
    ASSERT_TRUE(source);
    Message message;
    source->fetch(message);
    ASSERT_EQ(message.points.size(), 1u);
    // Skipping idle chains must not cost the point: it still comes out at the end of its interval
    // with the value that was pushed.
    EXPECT_EQ(message.points[0].time, 2000u);
    EXPECT_EQ(message.points[0].values.begin()->payload.i32, 42);
}
