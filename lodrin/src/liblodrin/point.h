#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include "liblodrin/pointvalue.h"

namespace Lodrin {

// Orders point values by ID; also finds them by a bare ID.
struct PointValueIdLess {
    using is_transparent = void;
    bool operator()(const PointValue& a, const PointValue& b) const { return a.id < b.id; }
    bool operator()(const PointValue& a, uint16_t id) const { return a.id < id; }
    bool operator()(uint16_t id, const PointValue& b) const { return id < b.id; }
};

// Values that share one time stamp, at most one per ID.
class Point {
public:
    Point() = default;
    explicit Point(uint64_t time) : time(time) {}

    // Adds a value; an existing value of the same ID is replaced only with overwrite set.
    // Returns whether the value was stored.
    bool addValue(const PointValue& value, bool overwrite);

    uint64_t time = 0;
    std::set<PointValue, PointValueIdLess> values;
};

using PointPtr = std::shared_ptr<Point>;

}  // namespace Lodrin
