#include "liblodrin/point.h"

namespace Lodrin {

bool Point::addValue(const PointValue& value, bool overwrite) {
    // Copy as a plain point value: a time-stamped one carries nothing a point keeps.
    PointValue plain(value);
    auto it = values.find(plain.id);
    if (it != values.end()) {
        if (!overwrite) {
            return false;
        }
        it = values.erase(it);
    }
    values.insert(it, std::move(plain));
    return true;
}

}  // namespace Lodrin
