#include "liblodrin/point.h"

#include <iterator>

namespace Lodrin {

bool Point::addValue(const PointValue& value, bool overwrite) {
    // Copy as a plain point value: a time-stamped one carries nothing a point keeps.
    PointValue plain(value);
    auto it = values.find(plain.id);
    if (it != values.end()) {
        if (!overwrite) {
            return false;
        }
        // Reuse the node: the ID, and so the order, stays the same.
        auto next = std::next(it);
        auto node = values.extract(it);
        node.value() = std::move(plain);
        values.insert(next, std::move(node));
        return true;
    }
    values.insert(it, std::move(plain));
    return true;
}

}  // namespace Lodrin
