#include "liblodrin/devicecounters.h"

namespace Lodrin {

void DeviceCounters::read(Fenlo::DeviceCounterSnapshot& out) const {
    out.accepted = accepted_.load(std::memory_order_relaxed);
    out.delivered = delivered_.load(std::memory_order_relaxed);
    out.refused = refused_.load(std::memory_order_relaxed);
    for (size_t i = 0; i < Fenlo::kDropReasons; ++i) {
        out.dropped[i] = dropped_[i].load(std::memory_order_relaxed);
    }
}

}  // namespace Lodrin
