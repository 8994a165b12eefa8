/*
 * Turns text such as "hr:100:f32:le" into an Address and maps its tables and formats back to
 * names. parseAddress splits at the colons, looks up the table, reads the offset, then sorts out
 * the optional parts and checks that the value fits the address space. Refused input gives an
 * empty optional, with no reason attached. Two constant arrays serve both parsing and naming, so a
 * new entry takes effect in both directions.
 */
#include "address.h"

#include <array>
#include <utility>

namespace PullappModbus {
namespace {

const std::array<std::pair<const char*, Table>, 4> kTables = {{
    {"hr", Table::HoldingRegister},
    {"ir", Table::InputRegister},
    {"co", Table::Coil},
    {"di", Table::DiscreteInput},
}};

struct FormatInfo {
    const char* name;
    Format format;
    unsigned words;
};

// Format::Default has no row here, so it cannot be written in an address and the lookups below
// reach their fallback for it.
const std::array<FormatInfo, 8> kFormats = {{
    {"s16", Format::S16, 1},
    {"u16", Format::U16, 1},
    {"s32", Format::S32, 2},
    {"u32", Format::U32, 2},
    {"s64", Format::S64, 4},
    {"u64", Format::U64, 4},
    {"f32", Format::F32, 2},
    {"f64", Format::F64, 4},
}};

std::optional<uint16_t> parseOffset(const std::string& text) {
    // Decimal digits only: no sign, no blanks, no hexadecimal, at most 65535.
    if (text.empty() || text.size() > 5) {
        return std::nullopt;
    }
    // Five digits give at most 99999, so this cannot overflow before the range check. Leading
    // zeros count towards the length: "00007" is 7, but "000007" is refused.
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value > 65535) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

}  // namespace

// Matching is exact and case-sensitive. parseAddress also uses the empty result to tell that a
// part may be a format instead.
std::optional<WordOrder> parseWordOrder(const std::string& text) {
    if (text == "big" || text == "be") {
        return WordOrder::Big;
    }
    if (text == "little" || text == "le") {
        return WordOrder::Little;
    }
    return std::nullopt;
}

std::optional<Address> parseAddress(const std::string& text) {
    if (text.size() > 32) {
        return std::nullopt;
    }
    std::array<std::string, 5> parts;
    size_t count = 0;
    size_t begin = 0;
    while (true) {
        size_t colon = text.find(':', begin);
        // Stops a sixth part from being written past the array. Five parts still fit and are
        // refused by the count check after the loop.
        if (count == parts.size()) {
            return std::nullopt;
        }
        // Empty parts are kept, so "hr:" yields an empty offset and "hr:1:" an empty option, and
        // both are refused later.
        parts[count++] = text.substr(begin, colon == std::string::npos ? std::string::npos : colon - begin);
        if (colon == std::string::npos) {
            break;
        }
        begin = colon + 1;
    }
    if (count < 2 || count > 4) {
        return std::nullopt;
    }

    Address address;
    bool tableFound = false;
    for (const auto& [name, table] : kTables) {
        if (parts[0] == name) {
            address.table = table;
            tableFound = true;
        }
    }
    std::optional<uint16_t> offset = parseOffset(parts[1]);
    if (!tableFound || !offset) {
        return std::nullopt;
    }
    address.offset = *offset;

    // Format and word order may follow in either order, each at most once.
    for (size_t i = 2; i < count; ++i) {
        // A second word order fails this condition and falls through to the format lookup, where
        // it matches nothing, so "hr:0:big:le" is refused.
        if (std::optional<WordOrder> order = parseWordOrder(parts[i]); order && !address.wordOrder) {
            address.wordOrder = order;
            continue;
        }
        bool known = false;
        for (const FormatInfo& info : kFormats) {
            // The Default test enforces a single format: in "hr:0:s16:f32" the second one leaves
            // known false.
            if (parts[i] == info.name && address.format == Format::Default) {
                address.format = info.format;
                known = true;
            }
        }
        if (!known) {
            return std::nullopt;
        }
    }
    // Bits have neither a format nor a word order.
    if (isBitTable(address.table) && (address.format != Format::Default || address.wordOrder)) {
        return std::nullopt;
    }
    unsigned words = isBitTable(address.table) ? 1 : formatWords(address.format);
    // The last word must not lie beyond 65535: "hr:65534:s32" ends exactly at 65536 and passes,
    // while "hr:65535:s32" reaches 65537 and is refused. Without a format words is 0, so any
    // offset passes.
    if (static_cast<unsigned>(address.offset) + words > 65536) {
        return std::nullopt;
    }
    return address;
}

bool isBitTable(Table table) {
    return table == Table::Coil || table == Table::DiscreteInput;
}

const char* tableName(Table table) {
    for (const auto& [name, t] : kTables) {
        if (t == table) {
            return name;
        }
    }
    return "?";
}

const char* formatName(Format format) {
    for (const FormatInfo& info : kFormats) {
        if (info.format == format) {
            return info.name;
        }
    }
    return "default";
}

// Gives the number of registers a value takes. 0 means the format sets no width, as for Default,
// so check for it before using the result as a length.
unsigned formatWords(Format format) {
    for (const FormatInfo& info : kFormats) {
        if (info.format == format) {
            return info.words;
        }
    }
    return 0;
}

}  // namespace PullappModbus
