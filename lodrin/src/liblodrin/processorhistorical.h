#pragma once

#include <functional>
#include <memory>

#include "liblodrin/device.h"
#include "liblodrin/processorbase.h"

namespace Lodrin {

class ProcessorHistoricalPriv;

// Applies the device's tag rules (fixed intervals with aggregation, change detection, trigger formulas)
// and produces the points that are stored and later transmitted.
class ProcessorHistorical : public ProcessorPointBase {
public:
    explicit ProcessorHistorical(DevicePtr device);
    ~ProcessorHistorical() override;

    void process(uint64_t now, bool enabled) override;
    // Hands each tag's newest value (its ID in the value) when it came after the last call: the
    // device page samples the tags this way once a second instead of watching every value.
    void takeNewTagValues(const std::function<void(const TimedPointValue&)>& take);
    // Drops of the output and of the hourly limits are counted into the device's counters.
    void countDropsInto(const DeviceCountersPtr& counters);
    bool idle() const override;

    static constexpr uint64_t kHour = 3600000;
    // A trigger that fired stops collecting once this much time passed after it fired.
    static constexpr uint64_t kTriggerTimeout = 500;

private:
    friend class ProcessorHistoricalPriv;
    std::unique_ptr<ProcessorHistoricalPriv> d_;
};

}  // namespace Lodrin
