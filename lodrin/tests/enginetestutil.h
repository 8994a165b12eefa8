/*
 * Redirects standard output into a temporary file for log checks and builds device variables,
 * tags, alarms and timed values for tests. The capture works on the descriptor, so its constructor
 * and destructor must run in matching order: nested captures have to end in reverse, each putting
 * back the output it found. The builders return fresh shared objects and set just the fields their
 * arguments or kind call for, leaving the rest at the type's defaults. A tag refers to its
 * variable by id alone, so the test has to use the same number for both.
 */
#pragma once

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include "liblodrin/device.h"
#include "liblodrin/evaluatorexpression.h"
#include "liblodrin/pointvalue.h"
#include "logger.h"
#include "testenvironment.h"

// Small builders for the registry and processor tests.
namespace EngineTest {

using namespace Lodrin;

// Captures every log line written while it lives. `text` is what was written so far, so a test can
// wait for a line another thread writes later; standard output goes to a file meanwhile.
class LogCapture {
public:
    LogCapture()
        : path_(
              boost::filesystem::unique_path(boost::filesystem::temp_directory_path() / "fenlo-log-%%%%-%%%%")
                  .string()) {
        // Output buffered before the capture must leave now, or it would be flushed into the file
        // later and show up as captured text.
        std::fflush(stdout);
        file_ = std::fopen(path_.c_str(), "wb");
        saved_ = file_ ? duplicate(kStandardOutput) : -1;
        // If the file did not open, saved_ is -1 and the short circuit keeps number() from being
        // called with null. The failure is non-fatal, so the test body still runs.
        if (saved_ < 0 || redirect(number(file_), kStandardOutput) < 0) {
            ADD_FAILURE() << "Could not capture the log in " << path_;
        }
    }
    ~LogCapture() {
        // Flushing comes before the descriptor is put back, so that lines still in the buffer end
        // in the file and not on the real output.
        std::fflush(stdout);
        if (saved_ >= 0) {
            redirect(saved_, kStandardOutput);
            closeNumber(saved_);
        }
        if (file_) {
            std::fclose(file_);
        }
        std::remove(path_.c_str());
    }
    // A copy would restore and close the same saved descriptor and file a second time.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Flushes first, since recent lines may still sit in the stdio buffer, then reads the whole
    // file through a separate stream. Each call starts from the beginning, so earlier lines are
    // returned again.
    std::string text() {
        std::fflush(stdout);
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool contains(const std::string& part) { return text().find(part) != std::string::npos; }

private:
    static constexpr int kStandardOutput = 1;
    static int number(std::FILE* file) { return FenloTest::DescriptorOf(file); }
    static int duplicate(int fd) { return FenloTest::DuplicateDescriptor(fd); }
    static int redirect(int from, int to) { return FenloTest::RedirectDescriptor(from, to); }
    static void closeNumber(int fd) { FenloTest::CloseDescriptor(fd); }

    std::string path_;
    std::FILE* file_ = nullptr;
    int saved_ = -1;  // standard output as it was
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

// The hourly limit follows from the interval by integer division: 1000 gives 3600, 7000 gives 514.
// An interval of zero would divide by zero.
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

// The formula is stored as text only, whereas the alarm builders below also tokenize theirs.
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

// Formula and tokens come from the same string; a test that changes the formula afterwards must
// tokenize it again. Omitted delays are all zero.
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
