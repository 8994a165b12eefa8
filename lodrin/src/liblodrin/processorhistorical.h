#pragma once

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
    bool idle() const override;

    static constexpr uint64_t kHour = 3600000;
    // A trigger that fired stops collecting once this much time passed after it fired.
    static constexpr uint64_t kTriggerTimeout = 500;

private:
    friend class ProcessorHistoricalPriv;
    std::unique_ptr<ProcessorHistoricalPriv> d_;
};

}  // namespace Lodrin
