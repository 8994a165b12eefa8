/*
 * Checks how the JSON description of a device becomes a DeviceDescription. Faults fall into two
 * classes: those that leave nothing to poll from give no device and an error, while a bad variable
 * or an unusable option is skipped with a warning. Parts left out take defaults.
 */
#include "deviceinfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace PullappModbus;

// Port and pullDelay are JSON numbers, but the values in protocolOptions are strings that hold
// numbers. Variable keys that are not used here, such as stableValue, must not cause warnings.
TEST(DeviceDescription, ReadsTheControllerOptionsAndVariables) {
    DescriptionResult result = parseDeviceDescription(
        R"({"id":"plc1","ipAddress":"10.0.0.7","port":1502,"protocolOptions":{"unitId":"17","wordOrder":"little",)"
        R"("maxGap":"0","timeout":"250"},"pullDelay":100,"tags":[)"
        R"({"id":1,"address":"hr:0","type":"int","signed":true,"width":16,"realTimeInterval":5,"interval":5,"stableValue":false},)"
        R"({"id":2,"address":"hr:2:f32","type":"float","width":32},)"
        R"({"id":3,"address":"co:1","type":"bool"},)"
        R"({"id":4,"address":"ir:1","type":"str","maxStringLength":8}]})");
    ASSERT_TRUE(result.device) << result.error;
    EXPECT_TRUE(result.warnings.empty());
    const DeviceDescription& device = *result.device;
    EXPECT_EQ(device.id, "plc1");
    EXPECT_EQ(device.host, "10.0.0.7");
    EXPECT_EQ(device.port, 1502);
    EXPECT_EQ(device.unitId, 17);
    EXPECT_EQ(device.wordOrder, WordOrder::Little);
    EXPECT_EQ(device.maxGap, 0u);
    EXPECT_EQ(device.timeoutMs, 250u);
    EXPECT_EQ(device.pullDelayMs, 100u);
    // Stops the test before the indexing below could run past the end of a shorter list.
    ASSERT_EQ(device.variables.size(), 4u);
    EXPECT_EQ(device.variables[0].id, 1);
    EXPECT_EQ(device.variables[0].address, "hr:0");
    EXPECT_EQ(device.variables[0].type.kind, ValueKind::Int);
    EXPECT_TRUE(device.variables[0].type.isSigned);
    EXPECT_EQ(device.variables[0].type.width, 16u);
    EXPECT_EQ(device.variables[1].type.kind, ValueKind::Float);
    EXPECT_EQ(device.variables[1].type.width, 32u);
    EXPECT_EQ(device.variables[2].type.kind, ValueKind::Bool);
    // A string variable is kept at this stage, although resolvePoint refuses that kind later.
    EXPECT_EQ(device.variables[3].type.kind, ValueKind::Str);
}

// Only the id and the address of the controller are given. A description without tags is valid and
// has no variables.
TEST(DeviceDescription, FillsInDefaultsForWhatIsLeftOut) {
    DescriptionResult result = parseDeviceDescription(R"({"id":"d","ipAddress":"127.0.0.1"})");
    ASSERT_TRUE(result.device) << result.error;
    EXPECT_EQ(result.device->port, kDefaultPort);
    EXPECT_EQ(result.device->unitId, kDefaultUnitId);
    EXPECT_EQ(result.device->wordOrder, WordOrder::Big);
    EXPECT_EQ(result.device->pullDelayMs, kDefaultPullDelayMs);
    EXPECT_EQ(result.device->maxGap, kDefaultMaxGap);
    EXPECT_TRUE(result.device->variables.empty());
}

// The list goes from broken JSON over wrong types to values out of range. A number in quotes is
// refused for the port, a unit id of 250 is refused although it fits a byte, and a repeated key or
// text after the document is an error too. The last two cases test the limits on nesting depth and
// size; the blanks are one byte over the size limit.
TEST(DeviceDescription, RefusesDocumentsItCannotPollFrom) {
    const std::vector<std::string> cases = {
        "",
        "{",
        "[]",
        "null",
        "42",
        R"({"id":"d"})",
        R"({"id":"d","ipAddress":""})",
        R"({"id":"d","ipAddress":7})",
        R"({"id":"d","ipAddress":"h","port":0})",
        R"({"id":"d","ipAddress":"h","port":65536})",
        R"({"id":"d","ipAddress":"h","port":"502"})",
        R"({"id":"d","ipAddress":"h","pullDelay":-5})",
        R"({"id":"d","ipAddress":"h","protocolOptions":[]})",
        R"({"id":"d","ipAddress":"h","protocolOptions":{"unitId":"256"}})",
        R"({"id":"d","ipAddress":"h","protocolOptions":{"unitId":"250"}})",
        R"({"id":"d","ipAddress":"h","protocolOptions":{"unitId":"-1"}})",
        R"({"id":"d","ipAddress":"h","protocolOptions":{"wordOrder":"middle"}})",
        R"({"id":"d","ipAddress":"h","protocolOptions":{"maxGap":"500"}})",
        R"({"id":"d","ipAddress":"h","tags":{}})",
        R"({"id":"d","ipAddress":"h","ipAddress":"g"})",
        R"({"id":"d","ipAddress":"h"} trailing)",
        std::string(64, '[') + std::string(64, ']'),
        std::string(kMaxDescriptionBytes + 1, ' '),
    };
    for (const std::string& json : cases) {
        // The trace is cut to 80 characters because the oversized case would flood the output.
        SCOPED_TRACE(json.substr(0, 80));
        DescriptionResult result = parseDeviceDescription(json);
        EXPECT_FALSE(result.device);
        EXPECT_FALSE(result.error.empty());
    }
}

// Each bad variable has one fault: not an object, no id, id 0 or 70000, a missing or non-text
// address, an unknown type, or a missing or mistyped width or sign. A null unitId only causes a
// warning, unlike the out-of-range "256", which refuses the whole document.
TEST(DeviceDescription, SkipsMalformedVariablesAndKeepsTheOthers) {
    DescriptionResult result = parseDeviceDescription(
        R"({"id":"d","ipAddress":"h","protocolOptions":{"colour":"red","unitId":null},"tags":[)"
        R"(7,)"
        R"({"address":"hr:0","type":"bool"},)"
        R"({"id":0,"address":"hr:0","type":"bool"},)"
        R"({"id":70000,"address":"hr:0","type":"bool"},)"
        R"({"id":2,"type":"bool"},)"
        R"({"id":3,"address":5,"type":"bool"},)"
        R"({"id":4,"address":"hr:0","type":"double"},)"
        R"({"id":5,"address":"hr:0","type":"int","signed":true},)"
        R"({"id":6,"address":"hr:0","type":"int","width":16},)"
        R"({"id":7,"address":"hr:0","type":"int","signed":"yes","width":16},)"
        R"({"id":8,"address":"hr:0","type":"float","width":"32"},)"
        R"({"id":9,"address":"hr:9","type":"int","signed":false,"width":32}]})");
    ASSERT_TRUE(result.device) << result.error;
    ASSERT_EQ(result.device->variables.size(), 1u);
    // The good variable comes last, so finding it shows that parsing went on after each bad one.
    EXPECT_EQ(result.device->variables[0].id, 9);
    EXPECT_EQ(result.warnings.size(), 13u);  // eleven variables and two options
}
