#pragma once

#include <memory>

#include "liblodrin/alarmqueue.h"
#include "liblodrin/device.h"
#include "liblodrin/processorbase.h"

namespace Lodrin {

class ProcessorAlarmingPriv;

// Watches the device's alarms: every value of a variable an alarm's formula names re-evaluates it, and
// the results become alarm state transitions (occurrences and returns to normal).
class ProcessorAlarming : public ProcessorBase {
public:
    explicit ProcessorAlarming(DevicePtr device);
    ~ProcessorAlarming() override;

    void process(uint64_t now, bool enabled) override;
    bool idle() const override;

    const std::shared_ptr<AlarmQueue>& output() const { return output_; }
    // Whether a transition went out since the last call.
    bool takePushed();
    // Transitions the full output drops are counted into the device's counters.
    void countDropsInto(const DeviceCountersPtr& counters);
    // Entries of the delay and reset-delay deadline sets: at most one per alarm and kind.
    size_t pendingDeadlines() const;

    // At most kRateLimitMax occurrences per alarm in each window of kRateLimitPeriod engine milliseconds.
    static constexpr uint64_t kRateLimitPeriod = 300000;
    static constexpr uint32_t kRateLimitMax = 10;
    static constexpr size_t kOccurrenceLength = 12;
    // Memory the output queue takes while the broker is away; beyond it the oldest occurrences go,
    // with a notice line. Some 4000 transitions with small contexts: the rate limit keeps an alarm to
    // about 20 in 5 minutes, so this is hours of a flapping alarm.
    static constexpr size_t kOutputMaxBytes = size_t(1) << 20;

private:
    std::shared_ptr<AlarmQueue> output_;
    std::unique_ptr<ProcessorAlarmingPriv> d_;
};

}  // namespace Lodrin
