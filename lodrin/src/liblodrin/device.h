#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "liblodrin/evaluatoraggregator.h"
#include "liblodrin/evaluatorexpression.h"
#include "liblodrin/pointvalue.h"

namespace Lodrin {

// A raw value a pull application reads; the address means something to that application only.
struct DeviceVariable {
    uint16_t id = 0;
    std::string address;
    uint32_t type = PVT_UNK;       // point value type code
    uint16_t maxStringLength = 0;  // type str only
    bool internalUse = false;
    // The last time stamp the push interface gave a value of this variable. A point keeps one value
    // per variable and millisecond, so every connection and every selection of the device shares it.
    std::atomic<uint64_t> lastPushStamp{0};
};

// What is logged historically of one variable, and when.
struct DeviceTag {
    enum LogEvent : int {
        LOG_EVENT_UNKNOWN = 0,
        LOG_EVENT_INTERVAL = 1,
        LOG_EVENT_CHANGE = 2,
        LOG_EVENT_TRIGGER = 3
    };

    uint16_t id = 0;
    uint16_t variable = 0;
    int32_t interval = 0;  // milliseconds
    bool stableValue = false;
    int32_t maxValuesPerHour = 0;
    Evaluator::AggregatorMethod aggregator = Evaluator::AggregatorMethod::UNKNOWN;
    Evaluator::AggregatorArgument aggregatorArgument = Evaluator::AggregatorArgument::UNSET;
    int logEvent = LOG_EVENT_UNKNOWN;
    std::string trigger;  // formula, trigger tags only
};

class DeviceAlarm {
public:
    enum AlarmType : int { BOOL = 1, UNARY = 2 };

    virtual ~DeviceAlarm() = default;

    std::string id;
    std::string formula;
    int32_t onDelay = 0;
    int32_t onResetDelay = 0;
    int32_t offDelay = 0;
    int32_t offResetDelay = 0;
    bool ignoreDuplicates = true;
    Evaluator::Formula tokens;
    int type;

protected:
    explicit DeviceAlarm(int type) : type(type) {}
};

// Reports an occurrence for every new value.
class DeviceAlarmUnary : public DeviceAlarm {
public:
    DeviceAlarmUnary() : DeviceAlarm(UNARY) {}
};

// In alarm while its formula differs from the normal value.
class DeviceAlarmBoolean : public DeviceAlarm {
public:
    DeviceAlarmBoolean() : DeviceAlarm(BOOL) {}
    bool normalValue = false;
};

class Device {
public:
    using VariableMap = std::map<uint16_t, std::shared_ptr<DeviceVariable>>;
    using TagMap = std::map<uint16_t, std::shared_ptr<DeviceTag>>;
    using TagsByVariable = std::multimap<uint16_t, std::shared_ptr<DeviceTag>>;
    using AlarmMap = std::map<std::string, std::shared_ptr<DeviceAlarm>>;

    // False when a variable, tag or alarm of that ID is there already.
    bool addVariable(std::shared_ptr<DeviceVariable> variable);
    std::shared_ptr<DeviceVariable> findVariable(uint16_t id) const;
    // The first variable, in ID order, with that address.
    std::shared_ptr<DeviceVariable> findVariableByAddress(const std::string& address) const;
    const VariableMap& variables() const { return variables_; }

    bool addTag(std::shared_ptr<DeviceTag> tag);
    std::shared_ptr<DeviceTag> findTag(uint16_t id) const;
    // The tags of one variable, in the order they were added.
    std::pair<TagsByVariable::const_iterator, TagsByVariable::const_iterator> tagsOf(
        uint16_t variable) const {
        return tagsByVariable_.equal_range(variable);
    }
    const TagMap& tags() const { return tags_; }

    bool addAlarm(std::shared_ptr<DeviceAlarm> alarm);
    // In alarm-ID order.
    const AlarmMap& alarms() const { return alarms_; }

    std::string id;
    std::string key;
    std::string pullAppKey;
    std::string protocol;
    std::map<std::string, std::string> protocolOptions;
    std::string ipAddress;
    uint16_t port = 0;
    uint16_t pullDelay = 0;

private:
    VariableMap variables_;
    // The variables by ID while IDs are dense enough, for the push interface's lookup of every
    // pushed value without a tree walk; empty otherwise.
    std::vector<std::shared_ptr<DeviceVariable>> variableById_;
    TagMap tags_;
    TagsByVariable tagsByVariable_;
    AlarmMap alarms_;
};

using DevicePtr = std::shared_ptr<Device>;

}  // namespace Lodrin
