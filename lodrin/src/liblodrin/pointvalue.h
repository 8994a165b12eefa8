#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Lodrin {

// Type codes of point values; 2, 4 and 5 are unused ("undef").
enum PointValueType : uint32_t {
    PVT_UNK = 0,
    PVT_BOOL = 1,
    PVT_UNDEF_2 = 2,
    PVT_STR = 3,
    PVT_UNDEF_4 = 4,
    PVT_UNDEF_5 = 5,
    PVT_FLOAT32 = 6,
    PVT_FLOAT64 = 7,
    PVT_INT8 = 8,
    PVT_INT16 = 9,
    PVT_INT32 = 10,
    PVT_INT64 = 11,
    PVT_UINT8 = 12,
    PVT_UINT16 = 13,
    PVT_UINT32 = 14,
    PVT_UINT64 = 15,
};

constexpr size_t PointValueTypeNamesCount = 16;
// "unk", "bool", "undef", "str", "undef", "undef", "float32", ... "uint64": type names in configurations
// and JSON keys.
extern const char* const PointValueTypeNames[PointValueTypeNamesCount];

// Stored payload size per type; bool and str store 0 (their data lives elsewhere), types without a
// payload PointSizeInvalid.
constexpr uint8_t PointSizeInvalid = 0xFF;
inline constexpr uint8_t PointSizes[PointValueTypeNamesCount] = {
    PointSizeInvalid,
    0,
    PointSizeInvalid,
    0,
    PointSizeInvalid,
    PointSizeInvalid,
    4,
    8,
    1,
    2,
    4,
    8,
    1,
    2,
    4,
    8,
};

// Name of a type code; "unk" for codes out of range.
const char* pointValueTypeName(uint32_t type);
// Type code of a name; "unk", "undef" and unknown names give PVT_UNK.
uint32_t pointValueTypeByName(const std::string& name);
// Whether texts of the type may start with "-".
bool isSignedPointValueType(uint32_t type);

// One typed value of a variable (on the way in and in real-time points) or of a tag (in historical points).
class PointValue {
public:
    PointValue() { payload.u64 = 0; }
    PointValue(uint16_t id, bool v);
    PointValue(uint16_t id, std::string v);
    // Without it a string literal would silently become a bool.
    PointValue(uint16_t id, const char* v) : PointValue(id, std::string(v)) {}
    PointValue(uint16_t id, float v);
    PointValue(uint16_t id, double v);
    PointValue(uint16_t id, int8_t v);
    PointValue(uint16_t id, int16_t v);
    PointValue(uint16_t id, int32_t v);
    PointValue(uint16_t id, int64_t v);
    PointValue(uint16_t id, uint8_t v);
    PointValue(uint16_t id, uint16_t v);
    PointValue(uint16_t id, uint32_t v);
    PointValue(uint16_t id, uint64_t v);
    // A value of a type without payload yet, for fromText.
    static PointValue ofType(uint16_t id, uint32_t type);

    // Copies and moves leave the string alone when both are empty, as for all but string values:
    // every value is copied and moved several times on its way through the engine, and an empty
    // string's copy or move is an out-of-line call or some thirty instructions.
    PointValue(const PointValue& oth) : id(oth.id), type(oth.type), payload(oth.payload) {
        if (!oth.str.empty()) {
            str = oth.str;
        }
    }
    PointValue(PointValue&&) = default;
    PointValue& operator=(const PointValue& oth) {
        id = oth.id;
        type = oth.type;
        payload = oth.payload;
        if (!oth.str.empty() || !str.empty()) {
            str = oth.str;
        }
        return *this;
    }
    PointValue& operator=(PointValue&& oth) noexcept {
        id = oth.id;
        type = oth.type;
        payload = oth.payload;
        if (!oth.str.empty() || !str.empty()) {
            str = std::move(oth.str);
        }
        return *this;
    }
    virtual ~PointValue() = default;

    // Same ID, same type and same payload; values of type 0 and NaNs are never equal. Throws
    // std::runtime_error for the unused type codes.
    bool operator==(const PointValue& oth) const;
    bool operator!=(const PointValue& oth) const { return !(*this == oth); }

    // Sets the payload from its text on the push interface; id and type must be set. A refused text
    // leaves the payload as it was.
    bool fromText(const std::string& text);
    // Text form for log lines.
    std::string toText() const;

    uint16_t id = 0;
    uint32_t type = PVT_UNK;
    union {
        bool b;
        int8_t i8;
        int16_t i16;
        int32_t i32;
        int64_t i64;
        uint8_t u8;
        uint16_t u16;
        uint32_t u32;
        uint64_t u64;
        float f32;
        double f64;
    } payload;
    std::string str;  // type str only
};

// A point value with the engine time it was received at.
class TimedPointValue : public PointValue {
public:
    using PointValue::PointValue;
    TimedPointValue() = default;
    TimedPointValue(const PointValue& value, uint64_t timestamp) : PointValue(value), timestamp(timestamp) {}

    // Sets the time stamp to the engine clock's now.
    void stamp();

    uint64_t timestamp = 0;
};

}  // namespace Lodrin
