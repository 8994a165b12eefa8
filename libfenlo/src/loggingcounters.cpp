/*
 * Looks up a drop reason's name by enumerator position, so the array must keep the enum's order;
 * out-of-range values give "unknown".
 */
#include "loggingcounters.h"

namespace Fenlo {

const char* DropReasonName(DropReason reason) {
    static const char* const names[kDropReasons] = {"full_queue",   "hourly_limit", "quota",
                                                    "memory_limit", "unwritable",   "unpublishable"};
    const size_t index = static_cast<size_t>(reason);
    return index < kDropReasons ? names[index] : "unknown";
}

}  // namespace Fenlo
