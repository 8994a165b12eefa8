#pragma once

#include <cstdint>
#include <string>

#include "liblodrin/evaluatorvalue.h"
#include "liblodrin/wideuint.h"

namespace Lodrin {
namespace Evaluator {

enum class AggregatorMethod : int {
    UNKNOWN = 0,
    FIRST = 1,
    LAST = 2,
    ANY = 3,
    MIN = 4,
    MAX = 5,
    SHORTEST = 6,
    LONGEST = 7,
    AVG = 8,
};

// Configuration name of a method ("first" ... "avg"); empty for UNKNOWN.
const char* aggregatorMethodName(AggregatorMethod method);

// Folds the values of one interval into one value.
class Aggregator {
public:
    Aggregator(AggregatorMethod method, AggregatorArgument argument);

    // Values after the first must have the first one's type; a mismatch throws and leaves the
    // aggregator unchanged.
    void add(const Value& value);
    // The folded value; avg divides the sum by the count with the argument's rounding.
    Value result() const;

    AggregatorMethod method() const { return method_; }
    AggregatorArgument argument() const { return argument_; }
    uint64_t count() const { return count_; }

    // Whether a method can aggregate values of a type.
    static bool accepts(AggregatorMethod method, Type type);
    // Method of a configuration name; unknown names give UNKNOWN.
    static AggregatorMethod parseMethod(const std::string& name);

private:
    AggregatorMethod method_;
    AggregatorArgument argument_;
    Value value_;
    uint64_t count_ = 0;
    // Integer averages are summed in 128 bits, so long intervals of large values do not wrap.
    WideUInt wideSum_ = 0;
};

}  // namespace Evaluator
}  // namespace Lodrin
