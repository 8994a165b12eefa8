/*
 * Turns what was read from a controller into value texts in two stages. resolvePoint() runs once
 * per variable, settling format and word order and refusing combinations that cannot work.
 * decodeRegisters() then joins the words into a Raw and hands it to the converter for the
 * variable's type, while decodeBit() maps a single bit directly. The decoders rely on the checks
 * made in resolvePoint(), so a Point should come from there. Refusals come back as nullopt with
 * the reason in `why`.
 */
#include "decode.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace PullappModbus {
namespace {

// A register value as the controller stores it, before it meets the variable's type.
struct Raw {
    // Tells which one of s, u and d holds the value; the other two stay zero.
    enum class Kind { Signed, Unsigned, Floating } kind = Kind::Unsigned;
    int64_t s = 0;
    uint64_t u = 0;
    double d = 0;
};

// Picks the register format that matches the variable's own type. An 8-bit integer still occupies
// a whole 16-bit register, and toInteger() checks the narrower range later. Widths without a
// matching format, such as 12, give nullopt.
std::optional<Format> defaultFormat(const VariableType& type) {
    switch (type.kind) {
        case ValueKind::Bool:
            return Format::U16;
        case ValueKind::Int:
            switch (type.width) {
                case 8:
                case 16:
                    return type.isSigned ? Format::S16 : Format::U16;
                case 32:
                    return type.isSigned ? Format::S32 : Format::U32;
                case 64:
                    return type.isSigned ? Format::S64 : Format::U64;
                default:
                    return std::nullopt;
            }
        case ValueKind::Float:
            if (type.width == 32) {
                return Format::F32;
            }
            if (type.width == 64) {
                return Format::F64;
            }
            return std::nullopt;
        case ValueKind::Str:
            return std::nullopt;
    }
    return std::nullopt;
}

bool isFloatFormat(Format format) {
    return format == Format::F32 || format == Format::F64;
}

Raw rawValue(Format format, const uint16_t* words, WordOrder order) {
    unsigned n = formatWords(format);
    uint64_t bits = 0;
    for (unsigned i = 0; i < n; ++i) {
        // Each step shifts the earlier words up by 16 bits, so the word taken first ends up most
        // significant. Words 0x1234, 0x5678 give 0x12345678 for Big and 0x56781234 for Little; the
        // bytes within a word keep their order.
        bits = (bits << 16) | words[order == WordOrder::Big ? i : n - 1 - i];
    }
    Raw raw;
    switch (format) {
        case Format::S16:
            raw.kind = Raw::Kind::Signed;
            // Narrowing to the format's own width makes its top bit the sign: 0xFFFF becomes -1
            // rather than 65535.
            raw.s = static_cast<int16_t>(bits);
            break;
        case Format::S32:
            raw.kind = Raw::Kind::Signed;
            raw.s = static_cast<int32_t>(bits);
            break;
        case Format::S64:
            raw.kind = Raw::Kind::Signed;
            raw.s = static_cast<int64_t>(bits);
            break;
        case Format::F32: {
            uint32_t b32 = static_cast<uint32_t>(bits);
            float f;
            // Copies the bit pattern; a cast would convert the integer's numeric value instead.
            std::memcpy(&f, &b32, sizeof f);
            raw.kind = Raw::Kind::Floating;
            raw.d = f;
            break;
        }
        case Format::F64:
            raw.kind = Raw::Kind::Floating;
            std::memcpy(&raw.d, &bits, sizeof raw.d);
            break;
        default:
            // Takes U16, U32 and U64, whose joined bits already are the value.
            raw.kind = Raw::Kind::Unsigned;
            raw.u = bits;
            break;
    }
    return raw;
}

std::string describe(const Raw& raw) {
    switch (raw.kind) {
        case Raw::Kind::Signed:
            return std::to_string(raw.s);
        case Raw::Kind::Unsigned:
            return std::to_string(raw.u);
        case Raw::Kind::Floating: {
            char text[40];
            std::snprintf(text, sizeof text, "%.17g", raw.d);
            return text;
        }
    }
    return "?";
}

// Checks the value against the variable's range and prints it, whatever format it was stored in.
// Signed 8 bits allow -128 to 127, unsigned 8 bits 0 to 255. The width must be 1 to 64 or the
// shifts are undefined; resolvePoint() lets only 8, 16, 32 and 64 through for registers.
std::optional<std::string> toInteger(const Raw& raw, const VariableType& type, std::string& why) {
    const unsigned width = type.width;
    // Bounds of the variable's range, as signed and unsigned 64-bit numbers.
    const int64_t minimum =
        type.isSigned ? (width == 64 ? std::numeric_limits<int64_t>::min() : -(int64_t(1) << (width - 1)))
                      : 0;
    const uint64_t maximum =
        type.isSigned ? (uint64_t(1) << (width - 1)) - 1
                      : (width == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t(1) << width) - 1);
    auto refuse = [&]() -> std::optional<std::string> {
        why = "value " + describe(raw) + " does not fit a " + (type.isSigned ? "signed " : "unsigned ") +
              std::to_string(width) + "-bit integer";
        return std::nullopt;
    };
    switch (raw.kind) {
        case Raw::Kind::Signed:
            // The raw.s > 0 test comes before the cast, since a negative number cast to unsigned
            // would look huge and fail the upper bound. For an unsigned variable minimum is 0,
            // which refuses all negatives.
            if (raw.s < minimum || (raw.s > 0 && static_cast<uint64_t>(raw.s) > maximum)) {
                return refuse();
            }
            return std::to_string(raw.s);
        case Raw::Kind::Unsigned:
            if (raw.u > maximum) {
                return refuse();
            }
            return std::to_string(raw.u);
        case Raw::Kind::Floating: {
            // A float goes into an integer only when it is a whole number within range.
            if (!std::isfinite(raw.d) || std::trunc(raw.d) != raw.d || raw.d < -9223372036854775808.0 ||
                raw.d >= 18446744073709551616.0) {
                // Besides fractions, NaN and infinities, this stops values outside -2^63 up to but
                // excluding 2^64, for which the casts below would be undefined.
                return refuse();
            }
            Raw whole;
            if (raw.d < 0) {
                whole.kind = Raw::Kind::Signed;
                whole.s = static_cast<int64_t>(raw.d);
            } else {
                whole.kind = Raw::Kind::Unsigned;
                whole.u = static_cast<uint64_t>(raw.d);
            }
            // Now that the value is an integer, the call goes one level deep and applies the
            // variable's own range: 300.0 for an unsigned 8-bit variable exceeds 255 and is
            // refused.
            std::optional<std::string> text = toInteger(whole, type, why);
            // Calling refuse() again rewrites `why` with the original floating-point value.
            return text ? text : refuse();
        }
    }
    return refuse();
}

std::optional<std::string> toFloat(const Raw& raw, const VariableType& type, std::string& why) {
    double value = raw.kind == Raw::Kind::Floating ? raw.d
                   : raw.kind == Raw::Kind::Signed ? static_cast<double>(raw.s)
                                                   : static_cast<double>(raw.u);
    // Only a floating format can fail here, as integers convert to finite doubles.
    if (!std::isfinite(value)) {
        why = "value " + describe(raw) + " is not a finite number";
        return std::nullopt;
    }
    char text[40];
    if (type.width == 32) {
        // Must precede the cast to float, which is undefined for values beyond the float range.
        if (std::fabs(value) > FLT_MAX) {
            why = "value " + describe(raw) + " does not fit a 32-bit float";
            return std::nullopt;
        }
        // Nine significant digits are enough to get the same 32-bit float back from the text; a
        // 64-bit one needs the 17 used below.
        std::snprintf(text, sizeof text, "%.9g", static_cast<double>(static_cast<float>(value)));
    } else {
        std::snprintf(text, sizeof text, "%.17g", value);
    }
    return std::string(text);
}

std::optional<std::string> toBool(const Raw& raw, std::string& why) {
    if (raw.kind != Raw::Kind::Floating) {
        // A negative number wraps to a huge magnitude, -1 to 2^64 - 1, so it cannot pass as 0 or
        // 1.
        uint64_t magnitude = raw.kind == Raw::Kind::Signed ? static_cast<uint64_t>(raw.s) : raw.u;
        if (magnitude == 0 || magnitude == 1) {
            return std::string(magnitude ? "t" : "f");
        }
    }
    why = "value " + describe(raw) + " is neither 0 nor 1";
    return std::nullopt;
}

}  // namespace

// Combines the address, the type and the device's word order into a Point. A word order given in
// the address wins over deviceOrder.
std::optional<Point> resolvePoint(uint16_t id, const Address& address, const VariableType& type,
                                  WordOrder deviceOrder, std::string& why) {
    if (type.kind == ValueKind::Str) {
        why = "string variables are not supported";
        return std::nullopt;
    }
    Point point;
    point.id = id;
    point.address = address;
    point.type = type;
    point.wordOrder = address.wordOrder.value_or(deviceOrder);
    // Must come before defaultFormat(), because a bit fits an integer of any width from 1 to 64,
    // not just 8, 16, 32 and 64. The format stays Default, even if the address names one.
    if (isBitTable(address.table)) {
        if (type.kind == ValueKind::Float) {
            why = std::string("a ") + tableName(address.table) + " bit cannot be read as a float";
            return std::nullopt;
        }
        if (type.kind == ValueKind::Int && (type.width < 1 || type.width > 64)) {
            why = "integer width " + std::to_string(type.width) + " is not supported";
            return std::nullopt;
        }
        return point;
    }
    // Required even when the address names a format, so an integer of width 12 is refused here
    // with or without one.
    std::optional<Format> natural = defaultFormat(type);
    if (!natural) {
        why = "width " + std::to_string(type.width) + " is not supported for this type";
        return std::nullopt;
    }
    point.format = address.format == Format::Default ? *natural : address.format;
    if (type.kind == ValueKind::Bool && isFloatFormat(point.format)) {
        why = "a bool cannot be read from a float register";
        return std::nullopt;
    }
    // The sum is one past the last register. An F32 at offset 65534 gives 65536 and passes, using
    // 65534 and 65535; at 65535 it gives 65537 and is refused.
    if (static_cast<unsigned>(address.offset) + formatWords(point.format) > 65536) {
        why = "the value runs past register 65535";
        return std::nullopt;
    }
    return point;
}

// Reads point.count() words from the pointer without a length check, so the caller must supply
// that many.
std::optional<std::string> decodeRegisters(const Point& point, const uint16_t* words, std::string& why) {
    Raw raw = rawValue(point.format, words, point.wordOrder);
    switch (point.type.kind) {
        case ValueKind::Bool:
            return toBool(raw, why);
        case ValueKind::Int:
            return toInteger(raw, point.type, why);
        case ValueKind::Float:
            return toFloat(raw, point.type, why);
        case ValueKind::Str:
            break;
    }
    why = "string variables are not supported";
    return std::nullopt;
}

std::optional<std::string> decodeBit(const Point& point, bool bit, std::string& why) {
    switch (point.type.kind) {
        case ValueKind::Bool:
            return std::string(bit ? "t" : "f");
        case ValueKind::Int:
            return std::string(bit ? "1" : "0");
        default:
            why = "a bit cannot be read into this type";
            return std::nullopt;
    }
}

}  // namespace PullappModbus
