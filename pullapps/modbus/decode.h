#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "address.h"

// Turning register words and bits into the value texts of the push interface.
namespace PullappModbus {

enum class ValueKind { Bool, Int, Float, Str };

// A variable's type as the device description names it ("type", "signed", "width").
struct VariableType {
    ValueKind kind = ValueKind::Int;
    bool isSigned = false;
    unsigned width = 0;
};

// A variable ready to be read: its address with the format and word order settled.
struct Point {
    uint16_t id = 0;
    Address address;
    VariableType type;
    Format format = Format::Default;  // Default only for the bit tables
    WordOrder wordOrder = WordOrder::Big;

    unsigned count() const { return isBitTable(address.table) ? 1 : formatWords(format); }
};

// Settles format and word order, or says in `why` why the variable cannot be read.
std::optional<Point> resolvePoint(uint16_t id, const Address& address, const VariableType& type,
                                  WordOrder deviceOrder, std::string& why);

// `words` holds point.count() registers. A value that does not fit the variable's type is refused
// (nullopt, with the reason in `why`), never wrapped or rounded into it.
std::optional<std::string> decodeRegisters(const Point& point, const uint16_t* words, std::string& why);
std::optional<std::string> decodeBit(const Point& point, bool bit, std::string& why);

}  // namespace PullappModbus
