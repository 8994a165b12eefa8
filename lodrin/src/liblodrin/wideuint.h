/*
 * Gives WideUInt, which is the built-in unsigned __int128 where the compiler defines
 * __SIZEOF_INT128__ and otherwise a class holding the value in two 64-bit halves. Addition and
 * subtraction pass a carry or borrow between the halves, shifts move bits across them, and
 * division is built from those shifts, comparisons and subtractions. Overflow is not reported
 * anywhere.
 */
#pragma once

#include <cstdint>

namespace Lodrin {

// Unsigned 128-bit arithmetic (wrapping, as unsigned __int128) for targets whose compiler has no
// 128-bit integer, such as 32-bit ARM. Only what the aggregator's exact sums need.
class PortableUInt128 {
public:
    // Implicit, as the built-in type widens.
    constexpr PortableUInt128(uint64_t low = 0) : high_(0), low_(low) {}
    // The high half comes first, so PortableUInt128(1, 0) is 2^64.
    constexpr PortableUInt128(uint64_t high, uint64_t low) : high_(high), low_(low) {}

    constexpr uint64_t high() const { return high_; }
    constexpr uint64_t low() const { return low_; }
    explicit constexpr operator uint64_t() const { return low_; }
    explicit operator double() const {
        // The factor is 2^64. A double has 53 bits of precision, so larger values come out
        // rounded.
        return static_cast<double>(high_) * 18446744073709551616.0 + static_cast<double>(low_);
    }

    friend constexpr PortableUInt128 operator+(PortableUInt128 a, PortableUInt128 b) {
        const uint64_t low = a.low_ + b.low_;
        // An unsigned sum has wrapped exactly when it is smaller than an addend: a low half of
        // 2^64 - 1 plus 1 gives 0, and the high half gets 1.
        return PortableUInt128(a.high_ + b.high_ + (low < a.low_ ? 1 : 0), low);
    }
    friend constexpr PortableUInt128 operator-(PortableUInt128 a, PortableUInt128 b) {
        return PortableUInt128(a.high_ - b.high_ - (a.low_ < b.low_ ? 1 : 0), a.low_ - b.low_);
    }
    constexpr PortableUInt128 operator~() const { return PortableUInt128(~high_, ~low_); }
    PortableUInt128& operator+=(PortableUInt128 b) { return *this = *this + b; }

    friend constexpr PortableUInt128 operator<<(PortableUInt128 a, unsigned n) {
        // Zero needs its own branch, because 64 - n would then shift a 64-bit half by 64, which is
        // undefined. Counts from 128 up give zero.
        return n == 0    ? a
               : n < 64  ? PortableUInt128((a.high_ << n) | (a.low_ >> (64 - n)), a.low_ << n)
               : n < 128 ? PortableUInt128(a.low_ << (n - 64), 0)
                         : PortableUInt128();
    }
    friend constexpr PortableUInt128 operator>>(PortableUInt128 a, unsigned n) {
        return n == 0    ? a
               : n < 64  ? PortableUInt128(a.high_ >> n, (a.low_ >> n) | (a.high_ << (64 - n)))
               : n < 128 ? PortableUInt128(0, a.high_ >> (n - 64))
                         : PortableUInt128();
    }

    friend constexpr bool operator==(PortableUInt128 a, PortableUInt128 b) {
        return a.high_ == b.high_ && a.low_ == b.low_;
    }
    friend constexpr bool operator!=(PortableUInt128 a, PortableUInt128 b) { return !(a == b); }
    friend constexpr bool operator<(PortableUInt128 a, PortableUInt128 b) {
        return a.high_ != b.high_ ? a.high_ < b.high_ : a.low_ < b.low_;
    }
    friend constexpr bool operator>=(PortableUInt128 a, PortableUInt128 b) { return !(a < b); }

    // Quotient and remainder by shifting and subtracting; a division by zero gives zero for both.
    static void divide(PortableUInt128 a, PortableUInt128 b, PortableUInt128& quotient,
                       PortableUInt128& remainder) {
        quotient = PortableUInt128();
        remainder = PortableUInt128();
        if (b == PortableUInt128()) {
            return;
        }
        for (int bit = 127; bit >= 0; --bit) {
            // Brings down the next bit of a, highest first. The remainder never exceeds the bits
            // read so far, so the shift loses nothing even for a very large b. For 7 / 2 the last
            // three steps leave remainders 1, 1, 1 and add 0, 2, 1 to the quotient, which ends as
            // 3.
            remainder = (remainder << 1) + ((a >> static_cast<unsigned>(bit)).low_ & 1);
            if (remainder >= b) {
                remainder = remainder - b;
                quotient = quotient + (PortableUInt128(1) << static_cast<unsigned>(bit));
            }
        }
    }
    friend PortableUInt128 operator/(PortableUInt128 a, PortableUInt128 b) {
        PortableUInt128 q, r;
        divide(a, b, q, r);
        return q;
    }
    friend PortableUInt128 operator%(PortableUInt128 a, PortableUInt128 b) {
        PortableUInt128 q, r;
        divide(a, b, q, r);
        return r;
    }

private:
    uint64_t high_;
    uint64_t low_;
};

#ifdef __SIZEOF_INT128__
using WideUInt = unsigned __int128;
#else
using WideUInt = PortableUInt128;
#endif

}  // namespace Lodrin
