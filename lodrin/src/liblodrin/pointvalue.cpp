/*
 * Builds, compares, parses and prints typed values, with the type code deciding in each case which
 * union member or string is used. Numbers and booleans live in the payload, text in the separate
 * string. A value to be parsed first gets its ID and type, then fromText checks the text against
 * that type and stores the result only if all of it is acceptable. Comparison and printing switch
 * over the same codes, so a new type needs a case in each of them as well as entries in the name
 * and size tables.
 */
#include "liblodrin/pointvalue.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include <charconv>

#include "liblodrin/clock.h"

namespace Lodrin {

// The position is the type code, so the order must match PointValueType and PointSizes: index 6 is
// "float32" because PVT_FLOAT32 is 6.
const char* const PointValueTypeNames[PointValueTypeNamesCount] = {
    "unk",  "bool",  "undef", "str",   "undef", "undef",  "float32", "float64",
    "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32",  "uint64",
};

const char* pointValueTypeName(uint32_t type) {
    return type < PointValueTypeNamesCount ? PointValueTypeNames[type] : PointValueTypeNames[PVT_UNK];
}

uint32_t pointValueTypeByName(const std::string& name) {
    for (uint32_t t = 0; t < PointValueTypeNamesCount; ++t) {
        // The size check keeps the unused codes from being found by name: "undef" matches at 2, 4
        // and 5, but their size is invalid, so the result is PVT_UNK. Types with size 0, bool and
        // str, still count as valid.
        if (PointSizes[t] != PointSizeInvalid && name == PointValueTypeNames[t]) {
            return t;
        }
    }
    return PVT_UNK;
}

// Types answering false here, bool and str included, have any text with a leading "-" refused by
// fromText before their own rules are tried.
bool isSignedPointValueType(uint32_t type) {
    switch (type) {
        case PVT_FLOAT32:
        case PVT_FLOAT64:
        case PVT_INT8:
        case PVT_INT16:
        case PVT_INT32:
        case PVT_INT64:
            return true;
        default:
            return false;
    }
}

// All eight bytes are zeroed before the typed member is written, so a narrow value such as a
// uint8_t does not start out with indeterminate bytes beside it.
#define POINT_VALUE_CTOR(CType, Code, Member)                           \
    PointValue::PointValue(uint16_t id, CType v) : id(id), type(Code) { \
        payload.u64 = 0;                                                \
        payload.Member = v;                                             \
    }

POINT_VALUE_CTOR(bool, PVT_BOOL, b)
POINT_VALUE_CTOR(float, PVT_FLOAT32, f32)
POINT_VALUE_CTOR(double, PVT_FLOAT64, f64)
POINT_VALUE_CTOR(int8_t, PVT_INT8, i8)
POINT_VALUE_CTOR(int16_t, PVT_INT16, i16)
POINT_VALUE_CTOR(int32_t, PVT_INT32, i32)
POINT_VALUE_CTOR(int64_t, PVT_INT64, i64)
POINT_VALUE_CTOR(uint8_t, PVT_UINT8, u8)
POINT_VALUE_CTOR(uint16_t, PVT_UINT16, u16)
POINT_VALUE_CTOR(uint32_t, PVT_UINT32, u32)
POINT_VALUE_CTOR(uint64_t, PVT_UINT64, u64)

#undef POINT_VALUE_CTOR

PointValue::PointValue(uint16_t id, std::string v) : id(id), type(PVT_STR), str(std::move(v)) {
    payload.u64 = 0;
}

// The default constructor has already zeroed the payload, so the value reads as 0, false or an
// empty string until fromText succeeds.
PointValue PointValue::ofType(uint16_t id, uint32_t type) {
    PointValue v;
    v.id = id;
    v.type = type;
    return v;
}

bool PointValue::operator==(const PointValue& oth) const {
    if (id != oth.id || type != oth.type) {
        return false;
    }
    // The types are known to be equal here, so signed and unsigned integers of one width can share
    // a comparison of their bits. Floats need their own cases: compared as numbers, 0.0 equals
    // -0.0, which a comparison of bits would deny.
    switch (type) {
        case PVT_UNK:
            return false;
        case PVT_BOOL:
        case PVT_INT8:
        case PVT_UINT8:
            return payload.u8 == oth.payload.u8;
        case PVT_INT16:
        case PVT_UINT16:
            return payload.u16 == oth.payload.u16;
        case PVT_INT32:
        case PVT_UINT32:
            return payload.u32 == oth.payload.u32;
        case PVT_INT64:
        case PVT_UINT64:
            return payload.u64 == oth.payload.u64;
        case PVT_FLOAT32:
            return payload.f32 == oth.payload.f32;
        case PVT_FLOAT64:
            return payload.f64 == oth.payload.f64;
        case PVT_STR:
            return str == oth.str;
        default:
            // Reached only when both ID and type match; an unused code compared with a different
            // type has already returned false above.
            throw std::runtime_error("Invalid type to compare");
    }
}

namespace {

// Whole text, in range, at most one leading "+"; std::from_chars has no undefined behaviour on
// any input, unlike the stream-based conversions for 16-bit types.
template <typename T>
bool convert(const std::string& text, T& out) {
    const char* first = text.data();
    const char* const last = first + text.size();
    if (first != last && *first == '+') {
        // std::from_chars does not accept a "+", so it is skipped here. The next character is then
        // checked, as otherwise "+-5" would pass as -5.
        ++first;
        if (first == last || *first == '-' || *first == '+') {
            return false;
        }
    }
    // Parsing into a local keeps the target untouched when the text is refused.
    T v{};
    const auto result = std::from_chars(first, last, v);
    // Stopping early counts as failure: "12x" parses as 12 but leaves the "x". For a uint16_t
    // "70000" is out of range, and leading blanks are refused because std::from_chars does not
    // skip them.
    if (first == last || result.ec != std::errc() || result.ptr != last) {
        return false;
    }
    out = v;
    return true;
}

template <typename T>
bool convertFinite(const std::string& text, T& out) {
    T v{};
    // std::from_chars reads "inf" and "nan" as valid floating-point numbers, so they have to be
    // turned away separately.
    if (!convert(text, v) || !std::isfinite(v)) {
        return false;
    }
    out = v;
    return true;
}

}  // namespace

bool PointValue::fromText(const std::string& text) {
    // The conversion of unsigned types takes "-1" as the largest value, so no unsigned text may carry
    // a sign.
    if (!isSignedPointValueType(type) && !text.empty() && text[0] == '-') {
        return false;
    }
    switch (type) {
        case PVT_BOOL:
            // Just the single letters count; "true" and "1" are refused.
            if (text == "t" || text == "T") {
                payload.b = true;
                return true;
            }
            if (text == "f" || text == "F") {
                payload.b = false;
                return true;
            }
            return false;
        case PVT_STR: {
            // The form is the byte count, a comma, then the text. For "5,hello" the comma is at 1
            // and 7 - 1 - 1 = 5 agrees with the count. Only the first comma separates, so "3,a,b"
            // gives "a,b". The 16-bit count limits a string to 65535 bytes.
            size_t comma = text.find(',');
            uint16_t length = 0;
            if (comma == std::string::npos || !convert(text.substr(0, comma), length) ||
                length != text.size() - comma - 1) {
                return false;
            }
            str.assign(text, comma + 1, std::string::npos);
            return true;
        }
        case PVT_FLOAT32:
            return convertFinite(text, payload.f32);
        case PVT_FLOAT64:
            return convertFinite(text, payload.f64);
        case PVT_INT8: {
            // Through 16 bits: the 8-bit types would convert as characters.
            int16_t v = 0;
            if (!convert(text, v) || v < -128 || v > 127) {
                return false;
            }
            payload.i8 = static_cast<int8_t>(v);
            return true;
        }
        case PVT_INT16:
            return convert(text, payload.i16);
        case PVT_INT32:
            return convert(text, payload.i32);
        case PVT_INT64:
            return convert(text, payload.i64);
        case PVT_UINT8: {
            uint16_t v = 0;
            // Also parsed through 16 bits. "300" converts there, so the range check must come
            // before the cast, which would turn it into 44.
            if (!convert(text, v) || v > 255) {
                return false;
            }
            payload.u8 = static_cast<uint8_t>(v);
            return true;
        }
        case PVT_UINT16:
            return convert(text, payload.u16);
        case PVT_UINT32:
            return convert(text, payload.u32);
        case PVT_UINT64:
            return convert(text, payload.u64);
        default:
            return false;
    }
}

std::string PointValue::toText() const {
    char buffer[40];
    switch (type) {
        case PVT_BOOL:
            return payload.b ? "t" : "f";
        case PVT_STR:
            // The same counted form that fromText reads: "hello" becomes "5,hello".
            return std::to_string(str.size()) + "," + str;
        case PVT_FLOAT32:
            // Nine significant digits are enough to recover the exact float, and 17 do the same
            // for a double below. The price is output such as 0.100000001 for 0.1f.
            std::snprintf(buffer, sizeof(buffer), "%.9g", static_cast<double>(payload.f32));
            return buffer;
        case PVT_FLOAT64:
            std::snprintf(buffer, sizeof(buffer), "%.17g", payload.f64);
            return buffer;
        case PVT_INT8:
            // The 8-bit value is promoted to int, so -5 prints as a number and not as a character.
            return std::to_string(payload.i8);
        case PVT_INT16:
            return std::to_string(payload.i16);
        case PVT_INT32:
            return std::to_string(payload.i32);
        case PVT_INT64:
            return std::to_string(payload.i64);
        case PVT_UINT8:
            return std::to_string(payload.u8);
        case PVT_UINT16:
            return std::to_string(payload.u16);
        case PVT_UINT32:
            return std::to_string(payload.u32);
        case PVT_UINT64:
            return std::to_string(payload.u64);
        default:
            return "???";
    }
}

void TimedPointValue::stamp() {
    // Until this runs, a value built without an explicit time stamp carries 0.
    timestamp = Clock::now();
}

}  // namespace Lodrin
