#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The address notation of a Modbus variable: "<table>:<register>[:<format>][:<order>]".
namespace PullappModbus {

enum class Table { HoldingRegister, InputRegister, Coil, DiscreteInput };

// How the controller stores a value in its registers; Default follows the variable's type.
enum class Format { Default, S16, U16, S32, U32, S64, U64, F32, F64 };

// Big: the first register holds the most significant word (the Modbus convention).
enum class WordOrder { Big, Little };

struct Address {
    Table table = Table::HoldingRegister;
    uint16_t offset = 0;  // zero-based protocol address, as sent in the request
    Format format = Format::Default;
    std::optional<WordOrder> wordOrder;  // overrides the device's word order for this variable
};

std::optional<Address> parseAddress(const std::string& text);
std::optional<WordOrder> parseWordOrder(const std::string& text);

bool isBitTable(Table table);
const char* tableName(Table table);
const char* formatName(Format format);
unsigned formatWords(Format format);  // registers a value of this format spans; 0 for Default

}  // namespace PullappModbus
