/*
 * Checks 128-bit unsigned arithmetic built from two 64-bit halves, first against results worked
 * out by hand, then against the compiler's own 128-bit type. The first test needs no built-in
 * type: it sums sign-extended terms, recovers the magnitude and passes it to divideMagnitude with
 * different roundings. The second is compiled only where __SIZEOF_INT128__ is defined, and runs
 * the shared operand pairs through both types, converting the portable results for comparison.
 */
#include "liblodrin/wideuint.h"

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "liblodrin/evaluatorvalue.h"

using Lodrin::PortableUInt128;
using Lodrin::Evaluator::AggregatorArgument;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

struct Operands {
    // The pairs are divided as well as added, so b must not be zero in a new case.
    PortableUInt128 a;
    PortableUInt128 b;
};

// Carries and borrows across the halves, the top bit, and divisors of either size.
const std::vector<Operands> kCases = {
    {{0, 0}, {0, 1}},
    {{0, kMax}, {0, 1}},
    {{1, 0}, {0, 1}},
    {{kMax, kMax}, {0, 1}},
    {{kMax, kMax}, {kMax, kMax}},
    {{0x8000000000000000, 0}, {0, 3}},
    {{3, 5}, {0, 7}},
    {{0x123456789abcdef0, 0x0fedcba987654321}, {0, 1000000007}},
    {{0x123456789abcdef0, 0x0fedcba987654321}, {0x1234, 0x5678}},
    {{0, 12345}, {1, 0}},
    {{kMax, 0}, {0, kMax}},
};

// The exact sum of the mean's terms and its rounding: -9, -9 and -8 over 3 rounds to -9, and 2^64+1
// over 2 is 2^63 + 0.5.
TEST(PortableUInt128, SumsAndDividesAsTheAggregatorNeedsWithoutABuiltInType) {
    // The loop only adds, so a default-constructed value has to be zero.
    PortableUInt128 sum;
    for (int64_t v : {-9, -9, -8}) {
        // Sign-extends v by hand: for -9 the inner complement is 8, and 2^128 - 1 - 8 is 2^128 -
        // 9, which is -9 modulo 2^128.
        sum += ~PortableUInt128(0) - PortableUInt128(~static_cast<uint64_t>(v));
    }
    EXPECT_EQ((sum >> 127), PortableUInt128(1));
    // The sum is 2^128 - 26, so subtracting it from zero wraps round to 26.
    const PortableUInt128 magnitude = PortableUInt128(0) - sum;
    EXPECT_EQ(magnitude, PortableUInt128(26));
    using Lodrin::Evaluator::Detail::divideMagnitude;
    // 26 / 3 is 8 remainder 2. The flag says the true value is negative, so LOWER enlarges the
    // magnitude to 9 and HIGHER leaves it at 8.
    EXPECT_EQ(divideMagnitude<PortableUInt128>(magnitude, 3, true, AggregatorArgument::UNSET, "int"), 9);
    EXPECT_EQ(divideMagnitude<PortableUInt128>(magnitude, 3, true, AggregatorArgument::LOWER, "int"), 9);
    EXPECT_EQ(divideMagnitude<PortableUInt128>(magnitude, 3, true, AggregatorArgument::HIGHER, "int"), 8);
    const PortableUInt128 big = PortableUInt128(1, 1);
    EXPECT_EQ(divideMagnitude<PortableUInt128>(big, 2, false, AggregatorArgument::LOWER, "uint"),
              PortableUInt128(0x8000000000000000));
    EXPECT_EQ(divideMagnitude<PortableUInt128>(big, 2, false, AggregatorArgument::NEARER, "uint"),
              PortableUInt128(0x8000000000000001));
    // A double has 53 significant bits, so the literal is itself rounded to 2^64.
    EXPECT_DOUBLE_EQ(static_cast<double>(big), 18446744073709551617.0);
}

#ifdef __SIZEOF_INT128__

using Builtin = unsigned __int128;

Builtin builtin(PortableUInt128 v) {
    // The cast comes first because shifting a 64-bit value by 64 is undefined.
    return (Builtin(v.high()) << 64) | v.low();
}

TEST(PortableUInt128, AgreesWithTheBuiltInType) {
    for (const Operands& c : kCases) {
        const Builtin a = builtin(c.a), b = builtin(c.b);
        SCOPED_TRACE(testing::Message()
                     << c.a.high() << ":" << c.a.low() << " " << c.b.high() << ":" << c.b.low());
        EXPECT_EQ(builtin(c.a + c.b), a + b);
        EXPECT_EQ(builtin(c.a - c.b), a - b);
        EXPECT_EQ(builtin(~c.a), static_cast<Builtin>(~a));
        EXPECT_EQ(builtin(c.a / c.b), a / b);
        EXPECT_EQ(builtin(c.a % c.b), a % b);
        EXPECT_EQ(c.a < c.b, a < b);
        EXPECT_EQ(c.a == c.b, a == b);
        EXPECT_EQ(static_cast<uint64_t>(c.a), static_cast<uint64_t>(a));
        EXPECT_DOUBLE_EQ(static_cast<double>(c.a), static_cast<double>(a));
        // Shifts of 0 and 64 are edge cases for code that moves bits between halves, since a
        // 64-bit half cannot be shifted by 64. 128 would be undefined for the built-in type.
        for (unsigned shift : {0u, 1u, 63u, 64u, 65u, 127u}) {
            EXPECT_EQ(builtin(c.a << shift), a << shift) << shift;
            EXPECT_EQ(builtin(c.a >> shift), a >> shift) << shift;
        }
        for (AggregatorArgument argument :
             {AggregatorArgument::UNSET, AggregatorArgument::LOWER, AggregatorArgument::HIGHER}) {
            for (bool negative : {false, true}) {
                using Lodrin::Evaluator::Detail::divideMagnitude;
                EXPECT_EQ(builtin(divideMagnitude<PortableUInt128>(c.a, c.b, negative, argument, "int")),
                          divideMagnitude<Builtin>(a, b, negative, argument, "int"));
            }
        }
    }
}

#endif

}  // namespace
