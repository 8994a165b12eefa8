/*
 * Turns one message into compact JSON text, and builds and reads the small events it can carry.
 * format() lays a JsonOut over the result string and sends alarms, events and points through their
 * own writers, which append straight to that one buffer, and then adds the send time. Nothing is
 * sorted while writing: the member order is either spelled out in a writer's code or worked out
 * once in two static tables of type names. Each write makes room before it moves the cursor, and
 * finish() has to come last, because until then the string is longer than its content.
 */
#include "liblodrin/message.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Lodrin {

// The length is counted in bytes. At most 8 of the 9 bytes are filled, so the last one stays zero
// and ends the text.
MessageEvent MessageEvent::fromText(uint64_t time, const std::string& text) {
    MessageEvent event;
    event.time = time;
    event.isText_ = true;
    size_t length = std::min<size_t>(text.size(), 8);
    std::memcpy(event.data_, text.data(), length);
    // Pads only up to four bytes: "AB" becomes "ABXX", an empty text becomes "XXXX", and "ABCDE"
    // stays as it is.
    for (size_t i = length; i < 4; ++i) {
        event.data_[i] = 'X';
    }
    return event;
}

MessageEvent MessageEvent::fromCode(uint64_t time, uint16_t code) {
    MessageEvent event;
    event.time = time;
    event.isText_ = false;
    // Stored in the machine's own byte order; code() copies it back the same way, so the order
    // never shows.
    std::memcpy(event.data_, &code, sizeof(code));
    return event;
}

std::string MessageEvent::text() const {
    // Reads up to the first zero byte, so a text that holds a zero byte ends there. A code event
    // gives an empty string, not the bytes of its code.
    return isText_ ? std::string(data_) : std::string();
}

// Gives 0 for a text event, which can't be told from a real code 0; ask isText() first.
uint16_t MessageEvent::code() const {
    uint16_t code = 0;
    if (!isText_) {
        std::memcpy(&code, data_, sizeof(code));
    }
    return code;
}

namespace {

// Writes the message as JsonCpp's compact stream writer did, byte for byte (the platform and the
// tests compare texts), without building a document first: objects keep JsonCpp's member order
// (keys sorted bytewise), doubles its 17 significant digits, strings its escaping.
class JsonOut {
public:
    // Writes straight into the string's storage, grown ahead in large steps; finish() trims it.
    explicit JsonOut(std::string& out, size_t expected) : out_(out) {
        // The string's size serves as capacity here: bytes past the cursor are zeros not yet
        // written. The minimum of 256 also means that doubling in grow() starts from a size above
        // zero.
        out_.resize(std::max<size_t>(expected, 256));
        cursor_ = &out_[0];
        end_ = cursor_ + out_.size();
    }
    // Cuts the unwritten tail off. Nothing may be written afterwards, since end_ still points to
    // the old end.
    void finish() { out_.resize(static_cast<size_t>(cursor_ - &out_[0])); }

    void raw(const char* text, size_t length) {
        room(length);
        std::memcpy(cursor_, text, length);
        cursor_ += length;
    }
    // For string literals only: N counts the terminating zero, which must not reach the output.
    template <size_t N>
    void lit(const char (&text)[N]) {
        raw(text, N - 1);
    }
    void ch(char c) {
        room(1);
        *cursor_++ = c;
    }

    template <typename T>
    void integer(T value) {
        // The longest 64-bit number takes 20 characters, sign included, so to_chars can't run out
        // of space and its error code needs no check.
        room(24);
        cursor_ = std::to_chars(cursor_, cursor_ + 24, value).ptr;
    }

    void boolean(bool value) {
        if (value) {
            lit("true");
        } else {
            lit("false");
        }
    }

    // JSON has no notation for values that aren't finite. NaN becomes null, while an infinity
    // becomes a number too large for a double, which keeps its sign.
    void real(double value) {
        if (std::isnan(value)) {
            lit("null");
            return;
        }
        if (std::isinf(value)) {
            if (value < 0) {
                lit("-1e+9999");
            } else {
                lit("1e+9999");
            }
            return;
        }
        // With 17 significant digits the longest result has 24 characters, such as a negative
        // number with a three-digit exponent. The two bytes kept back from to_chars hold the ".0"
        // that may be added below.
        room(40);
        char* const start = cursor_;
        // General format drops trailing zeros and picks the exponent form by size: 0.1 gives
        // 0.10000000000000001, 3.0 gives "3" and then "3.0" below, and 1e20 gives "1e+20", which
        // its 'e' already marks as a double.
        cursor_ = std::to_chars(cursor_, cursor_ + 38, value, std::chars_format::general, 17).ptr;
        const size_t length = static_cast<size_t>(cursor_ - start);
        // A double stays recognisable as one when its digits are integral.
        if (std::memchr(start, '.', length) == nullptr && std::memchr(start, 'e', length) == nullptr) {
            *cursor_++ = '.';
            *cursor_++ = '0';
        }
    }

    // Copies each stretch of plain characters in one go and hands the first other byte to
    // escape(), which returns where to go on. An empty text gives just the two quotes.
    void string(const std::string& text) {
        ch('"');
        const char* p = text.data();
        const char* const end = p + text.size();
        while (p != end) {
            const char* run = p;
            while (run != end && plain(static_cast<unsigned char>(*run))) {
                ++run;
            }
            raw(p, static_cast<size_t>(run - p));
            if (run == end) {
                break;
            }
            p = escape(run, end);
        }
        ch('"');
    }

private:
    static bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

    // Writes the low 16 bits only, so a code point above 0xFFFF has to be split into two calls by
    // the caller.
    void hex4(unsigned value) {
        static const char digits[] = "0123456789abcdef";
        const char text[6] = {'\\',
                              'u',
                              digits[(value >> 12) & 0xF],
                              digits[(value >> 8) & 0xF],
                              digits[(value >> 4) & 0xF],
                              digits[value & 0xF]};
        raw(text, sizeof(text));
    }

    // Non-ASCII leaves as \u escapes of its code point (surrogate pairs above the BMP); bytes that
    // are not valid UTF-8 become U+FFFD, skipping as many bytes as JsonCpp skips.
    const char* escape(const char* p, const char* end) {
        const unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
            case '"':
                lit("\\\"");
                return p + 1;
            case '\\':
                lit("\\\\");
                return p + 1;
            case '\b':
                lit("\\b");
                return p + 1;
            case '\f':
                lit("\\f");
                return p + 1;
            case '\n':
                lit("\\n");
                return p + 1;
            case '\r':
                lit("\\r");
                return p + 1;
            case '\t':
                lit("\\t");
                return p + 1;
            default:
                break;
        }
        if (c < 0x20) {
            hex4(c);
            return p + 1;
        }
        // Stands unless a branch below decodes something better. A sequence cut off by the end of
        // the text keeps it and uses up one byte only, as does a lead byte of 0xF8 or above.
        unsigned codePoint = 0xFFFD;
        const auto byte = [p](int i) {
            return static_cast<unsigned>(static_cast<unsigned char>(p[i])) & 0x3F;
        };
        // Checked before byte() reads ahead, so that decoding never goes past the end of the text.
        const ptrdiff_t left = end - p;
        if (c < 0xE0) {
            if (left >= 2) {
                const unsigned v = ((c & 0x1Fu) << 6) | byte(1);
                codePoint = v < 0x80 ? 0xFFFD : v;
                p += 1;
            }
        } else if (c < 0xF0) {
            if (left >= 3) {
                // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC. Surrogate values are replaced too,
                // since they stand for no character of their own in UTF-8.
                const unsigned v = ((c & 0x0Fu) << 12) | (byte(1) << 6) | byte(2);
                codePoint = (v >= 0xD800 && v <= 0xDFFF) || v < 0x800 ? 0xFFFD : v;
                p += 2;
            }
        } else if (c < 0xF8) {
            if (left >= 4) {
                const unsigned v = ((c & 0x07u) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
                codePoint = v < 0x10000 ? 0xFFFD : v;
                p += 3;
            }
        }
        if (codePoint < 0x10000) {
            hex4(codePoint);
        } else {
            codePoint -= 0x10000;
            hex4(0xD800 + ((codePoint >> 10) & 0x3FF));
            hex4(0xDC00 + (codePoint & 0x3FF));
        }
        // The branches above moved p to the last byte of the sequence they read, so one more step
        // leads to the next character.
        return p + 1;
    }

    void room(size_t length) {
        if (static_cast<size_t>(end_ - cursor_) < length) {
            grow(length);
        }
    }
    void grow(size_t length) {
        // Resizing may move the storage, so the position is kept as an offset and both pointers
        // are set anew afterwards. At least doubling the size keeps the number of moves small for
        // long messages.
        const size_t used = static_cast<size_t>(cursor_ - &out_[0]);
        out_.resize(std::max(out_.size() * 2, used + length));
        cursor_ = &out_[0] + used;
        end_ = &out_[0] + out_.size();
    }

    std::string& out_;
    char* cursor_;
    char* end_;
};

// Member names of a point: one array per type name, beside "tags" and "time". Several codes share a
// name ("undef"; "unk" for codes out of range), and their values then share one array.
struct PointKeys {
    // The extra slot is also asked for its name in the constructor, with a code one past the last
    // known type.
    static constexpr size_t kCodes = PointValueTypeNamesCount + 1;  // the last stands for out of range
    static constexpr int kTags = -1;
    static constexpr int kTime = -2;

    std::vector<std::string> names;    // distinct type names
    std::vector<std::string> openers;  // "\"name\":[" per name
    std::vector<int> order;            // name indexes, kTags and kTime in member order
    uint8_t nameOf[kCodes] = {};

    PointKeys() {
        for (size_t code = 0; code < kCodes; ++code) {
            const std::string name = pointValueTypeName(static_cast<uint32_t>(code));
            // A name seen before keeps its first index, so that codes sharing it map to the same
            // array.
            auto it = std::find(names.begin(), names.end(), name);
            if (it == names.end()) {
                it = names.insert(names.end(), name);
            }
            nameOf[code] = static_cast<uint8_t>(it - names.begin());
        }
        // The two fixed members are sorted along with the type names. Their negative marks can't
        // clash with name indexes, which start at 0.
        std::vector<std::pair<std::string, int>> members = {{"tags", kTags}, {"time", kTime}};
        for (size_t i = 0; i < names.size(); ++i) {
            members.emplace_back(names[i], static_cast<int>(i));
        }
        std::sort(members.begin(), members.end());
        for (const auto& member : members) {
            order.push_back(member.second);
        }
        for (const std::string& name : names) {
            openers.push_back("\"" + name + "\":[");
        }
    }

    // Codes past the known ones all go to the last slot, which keeps the lookup inside the table.
    unsigned nameIndex(uint32_t type) const {
        return nameOf[type < PointValueTypeNamesCount ? type : PointValueTypeNamesCount];
    }
};

const PointKeys& pointKeys() {
    // Built on first use and then only read, so threads can share it without a lock.
    static const PointKeys keys;
    return keys;
}

// The same for an alarm's context, over the evaluator's type names.
struct ContextKeys {
    static constexpr int kTags = -1;
    // Each type a context value can have must be listed here: writeContext() only visits these,
    // and a value of another type would show its tag but not its value.
    static constexpr Evaluator::Type kTypes[] = {Evaluator::Type::UNKNOWN, Evaluator::Type::BOOL,
                                                 Evaluator::Type::UINT,    Evaluator::Type::INT,
                                                 Evaluator::Type::FLOAT,   Evaluator::Type::STR};
    std::vector<int> order;  // type values and kTags in member order

    ContextKeys() {
        std::vector<std::pair<std::string, int>> members = {{"tags", kTags}};
        for (Evaluator::Type type : kTypes) {
            members.emplace_back(Evaluator::typeName(type), static_cast<int>(type));
        }
        std::sort(members.begin(), members.end());
        for (const auto& member : members) {
            order.push_back(member.second);
        }
    }
};

const ContextKeys& contextKeys() {
    static const ContextKeys keys;
    return keys;
}

void writeKey(JsonOut& out, const std::string& name) {
    out.string(name);
    out.ch(':');
}

void writePointValue(JsonOut& out, const PointValue& v) {
    switch (v.type) {
        case PVT_BOOL:
            out.boolean(v.payload.b);
            break;
        case PVT_STR:
            out.string(v.str);
            break;
        case PVT_FLOAT32:
            // Widening shows the float's exact value rather than its short form: 0.1f comes out as
            // 0.10000000149011612.
            out.real(static_cast<double>(v.payload.f32));
            break;
        case PVT_FLOAT64:
            out.real(v.payload.f64);
            break;
        case PVT_INT8:
            out.integer(static_cast<int>(v.payload.i8));
            break;
        case PVT_INT16:
            out.integer(static_cast<int>(v.payload.i16));
            break;
        case PVT_INT32:
            out.integer(v.payload.i32);
            break;
        case PVT_INT64:
            out.integer(v.payload.i64);
            break;
        case PVT_UINT8:
            out.integer(static_cast<unsigned>(v.payload.u8));
            break;
        case PVT_UINT16:
            out.integer(static_cast<unsigned>(v.payload.u16));
            break;
        case PVT_UINT32:
            out.integer(v.payload.u32);
            break;
        case PVT_UINT64:
            out.integer(v.payload.u64);
            break;
        default:
            // Keeps the value's place in its array, so an unknown type still yields one element.
            out.lit("null");
            break;
    }
}

void writePoint(JsonOut& out, const Point& point) {
    const PointKeys& keys = pointKeys();
    // One walk over the set; the members then read this array, once per type present.
    struct Entry {
        unsigned name;
        const PointValue* value;
    };
    // Points of up to 32 values need no heap allocation; larger ones use the vector. The entries
    // only point into the set, which doesn't change during the call.
    Entry local[32];
    std::vector<Entry> many;
    Entry* entries = local;
    if (point.values.size() > 32) {
        many.resize(point.values.size());
        entries = many.data();
    }
    size_t count = 0;
    uint32_t present = 0;
    for (const PointValue& v : point.values) {
        const unsigned name = keys.nameIndex(v.type);
        entries[count++] = {name, &v};
        // One bit per name index, which therefore has to stay below 32.
        present |= 1u << name;
    }
    out.ch('{');
    bool first = true;
    for (int member : keys.order) {
        if (member == PointKeys::kTime) {
            if (!first) {
                out.ch(',');
            }
            out.lit("\"time\":");
            out.integer(point.time);
            first = false;
            continue;
        }
        // Without values only the time is written, so such a point has neither a "tags" member nor
        // type arrays.
        if (count == 0) {
            continue;
        }
        if (member != PointKeys::kTags && (present & (1u << member)) == 0) {
            continue;
        }
        if (!first) {
            out.ch(',');
        }
        first = false;
        if (member == PointKeys::kTags) {
            out.lit("\"tags\":[");
            for (size_t i = 0; i < count; ++i) {
                if (i != 0) {
                    out.ch(',');
                }
                out.integer(static_cast<unsigned>(entries[i].value->id));
            }
        } else {
            const std::string& opener = keys.openers[static_cast<size_t>(member)];
            out.raw(opener.data(), opener.size());
            bool firstValue = true;
            // Keeps the order of the walk. If the first and third of three values share a type
            // name, its array holds those two in that order, while "tags" lists all three ids;
            // positions in the two arrays don't correspond.
            for (size_t i = 0; i < count; ++i) {
                if (entries[i].name == static_cast<unsigned>(member)) {
                    if (!firstValue) {
                        out.ch(',');
                    }
                    writePointValue(out, *entries[i].value);
                    firstValue = false;
                }
            }
        }
        out.ch(']');
    }
    out.ch('}');
}

// The accessor has to match the type reported by the value; types without a case are written as
// null.
void writeEvaluatorValue(JsonOut& out, const Evaluator::Value& v) {
    switch (v.getType()) {
        case Evaluator::Type::BOOL:
            out.boolean(v.asBool());
            break;
        case Evaluator::Type::UINT:
            out.integer(v.asUInt());
            break;
        case Evaluator::Type::INT:
            out.integer(v.asInt());
            break;
        case Evaluator::Type::FLOAT:
            out.real(v.asFloat());
            break;
        case Evaluator::Type::STR:
            out.string(v.asString());
            break;
        default:
            out.lit("null");
            break;
    }
}

void writeContext(JsonOut& out, const std::map<uint16_t, Evaluator::Value>& context) {
    out.ch('{');
    bool first = true;
    for (int member : contextKeys().order) {
        bool opened = false;
        // Goes over the whole map once per member and opens an array only at the first match, so
        // types that don't occur leave no key behind. Tags and values both follow the map's
        // ascending tag order.
        for (const auto& entry : context) {
            if (member != ContextKeys::kTags && static_cast<int>(entry.second.getType()) != member) {
                continue;
            }
            if (!opened) {
                if (!first) {
                    out.ch(',');
                }
                first = false;
                writeKey(out, member == ContextKeys::kTags
                                  ? std::string("tags")
                                  : Evaluator::typeName(static_cast<Evaluator::Type>(member)));
                out.ch('[');
                opened = true;
            } else {
                out.ch(',');
            }
            if (member == ContextKeys::kTags) {
                out.integer(static_cast<unsigned>(entry.first));
            } else {
                writeEvaluatorValue(out, entry.second);
            }
        }
        if (opened) {
            out.ch(']');
        }
    }
    out.ch('}');
}

// Members in key order: alarm, context, occurrence, rateLimitDelay, time, type.
void writeAlarm(JsonOut& out, const AlarmStateTransition& alarm) {
    out.lit("{\"alarm\":");
    out.string(alarm.alarm);
    // Empty or zero members are left out, not written as empty. "alarm" is always there, so each
    // later member can begin with its own comma. A new member has to go in at its sorted place.
    if (!alarm.context.empty()) {
        out.lit(",\"context\":");
        writeContext(out, alarm.context);
    }
    if (!alarm.occurrence.empty()) {
        out.lit(",\"occurrence\":");
        out.string(alarm.occurrence);
    }
    if (alarm.rateLimitDelay != 0) {
        out.lit(",\"rateLimitDelay\":");
        out.integer(alarm.rateLimitDelay);
    }
    out.lit(",\"time\":");
    out.integer(alarm.time);
    out.lit(",\"type\":");
    out.string(alarmStateTransitionTypeName(alarm.type));
    out.ch('}');
}

// Members in key order: code or text, then time.
void writeEvent(JsonOut& out, const MessageEvent& event) {
    if (event.isText()) {
        out.lit("{\"text\":");
        out.string(event.text());
    } else {
        out.lit("{\"code\":");
        out.integer(static_cast<unsigned>(event.code()));
    }
    out.lit(",\"time\":");
    out.integer(event.time);
    out.ch('}');
}

// The item writer adds no separators; the commas between items come from here, and an empty vector
// gives "[]".
template <typename T, typename F>
void writeArray(JsonOut& out, const std::vector<T>& items, F writeItem) {
    out.ch('[');
    bool first = true;
    for (const T& item : items) {
        if (!first) {
            out.ch(',');
        }
        first = false;
        writeItem(out, item);
    }
    out.ch(']');
}

}  // namespace

// Members in key order: alarms, events, points, sentTime.
std::string MessageFormat_Json::format(const Message& message) {
    std::string text;
    // About what a point of a few values takes; saves most of the regrowth of long messages.
    JsonOut out(text, 64 + message.points.size() * 128 + message.alarms.size() * 160);
    out.ch('{');
    if (!message.alarms.empty()) {
        out.lit("\"alarms\":");
        writeArray(out, message.alarms, writeAlarm);
        // The comma can follow without a check because "sentTime" is always written last. A
        // message without alarms, events and points becomes {"sentTime":0} when its time is 0.
        out.ch(',');
    }
    if (!message.events.empty()) {
        out.lit("\"events\":");
        writeArray(out, message.events, writeEvent);
        out.ch(',');
    }
    if (!message.points.empty()) {
        out.lit("\"points\":");
        writeArray(out, message.points, writePoint);
        out.ch(',');
    }
    out.lit("\"sentTime\":");
    out.integer(message.sentTime);
    out.ch('}');
    // Must run before the string is returned, or the text would end in the unused zero bytes of
    // the buffer.
    out.finish();
    return text;
}

}  // namespace Lodrin
