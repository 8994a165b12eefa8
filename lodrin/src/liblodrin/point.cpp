#include "liblodrin/point.h"

namespace Lodrin {

bool Point::addValue(const PointValue& value, bool overwrite) {
    // Both store a plain point value: a time-stamped one carries nothing a point keeps.
    if (overwrite) {
        values.insertOrAssign(value);
        return true;
    }
    return values.insert(value).second;
}

}  // namespace Lodrin
