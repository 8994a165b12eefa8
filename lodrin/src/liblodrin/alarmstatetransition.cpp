/*
 * Maps a transition's type code to a constant string that the caller must not free.
 */
#include "liblodrin/alarmstatetransition.h"

namespace Lodrin {

const char* alarmStateTransitionTypeName(int32_t type) {
    switch (type) {
        case AlarmStateTransition::TYPE_OCC:
            return "occ";
        case AlarmStateTransition::TYPE_RTN:
            return "rtn";
        default:
            return "unk";
    }
}

}  // namespace Lodrin
