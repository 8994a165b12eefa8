#pragma once

#include "liblodrin/processorbase.h"

namespace Lodrin {

// Turns raw variable values into half-second points for live display: a point carries the end of its
// 500 ms slot and leaves once a later slot starts or the engine time passes its end.
class ProcessorRealTime : public ProcessorPointBase {
public:
    ProcessorRealTime() : ProcessorPointBase("ProcessorRealTime: Output queue") {}

    void process(uint64_t now, bool enabled) override;

    static constexpr uint64_t kSlot = 500;
};

}  // namespace Lodrin
