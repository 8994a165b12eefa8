#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "liblodrin/pointvalue.h"

namespace Lodrin {

// The values of a point ordered by ID, at most one per ID. A point holds a handful of values that
// mostly arrive in ID order, so a sorted vector costs one allocation where a tree costs one per value.
class PointValues {
public:
    using value_type = PointValue;
    using size_type = size_t;
    // Values are read-only in place: changing an ID would break the order.
    using const_iterator = std::vector<PointValue>::const_iterator;
    using iterator = const_iterator;
    using const_reverse_iterator = std::vector<PointValue>::const_reverse_iterator;
    using reverse_iterator = const_reverse_iterator;

    const_iterator begin() const { return values_.begin(); }
    const_iterator end() const { return values_.end(); }
    const_reverse_iterator rbegin() const { return values_.rbegin(); }
    const_reverse_iterator rend() const { return values_.rend(); }
    size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }
    void clear() { values_.clear(); }
    void reserve(size_t n) { values_.reserve(n); }

    const_iterator find(uint16_t id) const {
        const auto it = lowerBound(id);
        return it != values_.end() && it->id == id ? const_iterator(it) : end();
    }
    size_t count(uint16_t id) const { return find(id) != end() ? 1 : 0; }

    // Adds a value whose ID is not present yet; an existing one stays as it is (false).
    std::pair<const_iterator, bool> insert(const PointValue& value) { return insert_(value); }
    std::pair<const_iterator, bool> insert(PointValue&& value) { return insert_(std::move(value)); }
    // A new value of the given ID at the end, for the caller to fill, when the ID is above every ID
    // present; otherwise nothing is added (null). Decoding values in ID order needs no move this way.
    PointValue* appendAfterLast(uint16_t id) {
        if (!values_.empty() && values_.back().id >= id) {
            return nullptr;
        }
        values_.emplace_back();
        values_.back().id = id;
        return &values_.back();
    }
    // Adds a value or replaces the one of the same ID.
    void insertOrAssign(const PointValue& value) {
        size_t hint = values_.size();
        insertOrAssign(value, hint);
    }
    // The same, where the caller expects the value at position hint (just after the one it added
    // last); hint is left just after this one. A processor that adds a device's values in the same
    // order round after round finds each place without a search.
    void insertOrAssign(const PointValue& value, size_t& hint) {
        if (hint < values_.size() && values_[hint].id == value.id) {
            values_[hint] = value;
            ++hint;
            return;
        }
        if (values_.empty() || values_.back().id < value.id) {
            values_.push_back(value);
            hint = values_.size();
            return;
        }
        auto it = lowerBound(value.id);
        if (it != values_.end() && it->id == value.id) {
            *it = value;
        } else {
            it = values_.insert(it, value);
        }
        hint = static_cast<size_t>(it - values_.begin()) + 1;
    }

    // Element-wise with PointValue's equality (so values of type 0 and NaNs never compare equal).
    bool operator==(const PointValues& other) const {
        return std::equal(begin(), end(), other.begin(), other.end());
    }
    bool operator!=(const PointValues& other) const { return !(*this == other); }

private:
    template <typename Value>
    std::pair<const_iterator, bool> insert_(Value&& value) {
        auto it = lowerBound(value.id);
        if (it != values_.end() && it->id == value.id) {
            return {it, false};
        }
        return {values_.insert(it, std::forward<Value>(value)), true};
    }

    // The first value with an ID not below id; values arriving in ID order make that the end.
    template <typename Vector>
    static auto lowerBound(Vector& values, uint16_t id) -> decltype(values.begin()) {
        if (values.empty() || values.back().id < id) {
            return values.end();
        }
        return std::lower_bound(values.begin(), values.end(), id,
                                [](const PointValue& v, uint16_t i) { return v.id < i; });
    }
    std::vector<PointValue>::iterator lowerBound(uint16_t id) { return lowerBound(values_, id); }
    const_iterator lowerBound(uint16_t id) const { return lowerBound(values_, id); }

    std::vector<PointValue> values_;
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
    PointValues values;
};

using PointPtr = std::shared_ptr<Point>;

}  // namespace Lodrin
