#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "liblodrin/device.h"
#include "liblodrin/evaluatorexpression.h"
#include "liblodrin/pointvalue.h"
#include "logger.h"

// Small builders for the registry and processor tests.
namespace EngineTest {

using namespace Lodrin;

// Captures every log line written while it lives.
class LogCapture {
public:
    LogCapture() { testing::internal::CaptureStdout(); }
    ~LogCapture() {
        if (!taken_) {
            testing::internal::GetCapturedStdout();
        }
    }
    std::string text() {
        if (!taken_) {
            text_ = testing::internal::GetCapturedStdout();
            taken_ = true;
        }
        return text_;
    }
    bool contains(const std::string& part) { return text().find(part) != std::string::npos; }

private:
    bool taken_ = false;
    std::string text_;
};

inline std::shared_ptr<DeviceVariable> variable(uint16_t id, uint32_t type) {
    auto v = std::make_shared<DeviceVariable>();
    v->id = id;
    v->type = type;
    v->address = "a" + std::to_string(id);
    return v;
}

inline std::shared_ptr<DeviceTag> intervalTag(uint16_t id, uint16_t variableId, int32_t interval,
                                              Evaluator::AggregatorMethod method) {
    auto t = std::make_shared<DeviceTag>();
    t->id = id;
    t->variable = variableId;
    t->interval = interval;
    t->logEvent = DeviceTag::LOG_EVENT_INTERVAL;
    t->aggregator = method;
    return t;
}

inline std::shared_ptr<DeviceTag> changeTag(uint16_t id, uint16_t variableId, int32_t interval) {
    auto t = std::make_shared<DeviceTag>();
    t->id = id;
    t->variable = variableId;
    t->interval = interval;
    t->logEvent = DeviceTag::LOG_EVENT_CHANGE;
    t->stableValue = true;
    t->maxValuesPerHour = 3600000 / interval;
    return t;
}

inline std::shared_ptr<DeviceTag> triggerTag(uint16_t id, uint16_t variableId, const std::string& formula,
                                             int32_t interval = 1000) {
    auto t = std::make_shared<DeviceTag>();
    t->id = id;
    t->variable = variableId;
    t->interval = interval;
    t->logEvent = DeviceTag::LOG_EVENT_TRIGGER;
    t->maxValuesPerHour = 3600000 / interval;
    t->trigger = formula;
    t->aggregator = Evaluator::AggregatorMethod::LAST;
    return t;
}

struct Delays {
    int32_t on = 0;
    int32_t onReset = 0;
    int32_t off = 0;
    int32_t offReset = 0;
};

inline std::shared_ptr<DeviceAlarm> booleanAlarm(const std::string& id, const std::string& formula,
                                                 bool normal, Delays delays = {}) {
    auto a = std::make_shared<DeviceAlarmBoolean>();
    a->id = id;
    a->formula = formula;
    a->tokens = Evaluator::tokenize(formula);
    a->normalValue = normal;
    a->onDelay = delays.on;
    a->onResetDelay = delays.onReset;
    a->offDelay = delays.off;
    a->offResetDelay = delays.offReset;
    return a;
}

inline std::shared_ptr<DeviceAlarm> unaryAlarm(const std::string& id, const std::string& formula,
                                               bool ignoreDuplicates) {
    auto a = std::make_shared<DeviceAlarmUnary>();
    a->id = id;
    a->formula = formula;
    a->tokens = Evaluator::tokenize(formula);
    a->ignoreDuplicates = ignoreDuplicates;
    return a;
}

inline TimedPointValue timed(PointValue value, uint64_t timestamp) {
    return TimedPointValue(value, timestamp);
}

}  // namespace EngineTest
