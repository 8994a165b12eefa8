/*
 * Pins down the address notation, a table, an offset and optional suffixes for format and word
 * order, through the results of parseAddress, formatWords and parseWordOrder. Accepted texts are
 * compared field by field, and refused ones must give an empty optional.
 */
#include "address.h"

#include <gtest/gtest.h>

using namespace PullappModbus;

namespace {

struct Notation {
    const char* text;
    Table table;
    uint16_t offset;
    Format format;
    // Empty when the text names no word order, which is a different result from naming Big.
    std::optional<WordOrder> order;
};

}  // namespace

// The two suffixes may come in either order, and each word order has a short and a long name:
// hr:10:f32:le and hr:10:little:f32 give the same address.
TEST(AddressNotation, ReadsEveryTableFormatAndWordOrder) {
    const std::vector<Notation> cases = {
        {"hr:40", Table::HoldingRegister, 40, Format::Default, std::nullopt},
        {"ir:3", Table::InputRegister, 3, Format::Default, std::nullopt},
        {"co:7", Table::Coil, 7, Format::Default, std::nullopt},
        {"di:12", Table::DiscreteInput, 12, Format::Default, std::nullopt},
        {"hr:0", Table::HoldingRegister, 0, Format::Default, std::nullopt},
        {"di:65535", Table::DiscreteInput, 65535, Format::Default, std::nullopt},
        {"hr:65535:u16", Table::HoldingRegister, 65535, Format::U16, std::nullopt},
        {"hr:10:s16", Table::HoldingRegister, 10, Format::S16, std::nullopt},
        {"hr:10:s32", Table::HoldingRegister, 10, Format::S32, std::nullopt},
        {"ir:10:u32", Table::InputRegister, 10, Format::U32, std::nullopt},
        {"hr:10:s64", Table::HoldingRegister, 10, Format::S64, std::nullopt},
        {"hr:10:u64", Table::HoldingRegister, 10, Format::U64, std::nullopt},
        {"hr:10:f32", Table::HoldingRegister, 10, Format::F32, std::nullopt},
        {"hr:10:f64", Table::HoldingRegister, 10, Format::F64, std::nullopt},
        {"hr:10:le", Table::HoldingRegister, 10, Format::Default, WordOrder::Little},
        {"hr:10:be", Table::HoldingRegister, 10, Format::Default, WordOrder::Big},
        {"hr:10:f32:le", Table::HoldingRegister, 10, Format::F32, WordOrder::Little},
        {"hr:10:little:f32", Table::HoldingRegister, 10, Format::F32, WordOrder::Little},
        {"ir:8:big", Table::InputRegister, 8, Format::Default, WordOrder::Big},
    };
    for (const Notation& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<Address> address = parseAddress(c.text);
        // The checks below dereference the optional, so the test has to stop here if it is empty.
        ASSERT_TRUE(address);
        EXPECT_EQ(address->table, c.table);
        EXPECT_EQ(address->offset, c.offset);
        EXPECT_EQ(address->format, c.format);
        EXPECT_EQ(address->wordOrder, c.order);
    }
}

// A named format must fit below the end of the table: hr:65535:u32 would need register 65536, and
// hr:65533:f64 would need 65533 to 65536. Coils and discrete inputs take neither a format nor a
// word order, and a suffix of one kind may appear only once.
TEST(AddressNotation, RefusesTextsOutsideTheNotation) {
    const std::vector<const char*> cases = {
        "",          "hr",       "hr:",          ":40",           "xx:40",       "HR:40",
        "hr:-1",     "hr:+1",    "hr: 40",       "hr:40 ",        "hr:0x10",     "hr:65536",
        "hr:123456", "hr:40:",   "hr:40:u8",     "hr:40:f32:f32", "hr:40:le:be", "hr:40:f32:le:x",
        "co:7:le",   "di:7:u16", "hr:65535:u32", "hr:65533:f64",  "40",          "hr:4:0",
    };
    for (const char* text : cases) {
        EXPECT_FALSE(parseAddress(text)) << text;
    }
}

TEST(AddressNotation, CountsTheRegistersOfEachFormat) {
    EXPECT_EQ(formatWords(Format::U16), 1u);
    EXPECT_EQ(formatWords(Format::S32), 2u);
    EXPECT_EQ(formatWords(Format::F32), 2u);
    EXPECT_EQ(formatWords(Format::U64), 4u);
    EXPECT_EQ(formatWords(Format::F64), 4u);
    // Default has no size of its own, so callers must settle the format before they count
    // registers.
    EXPECT_EQ(formatWords(Format::Default), 0u);
}

TEST(AddressNotation, ReadsTheDeviceWordOrderNames) {
    EXPECT_EQ(parseWordOrder("big"), WordOrder::Big);
    EXPECT_EQ(parseWordOrder("little"), WordOrder::Little);
    // Names are matched with their case, as table names are: HR:40 is refused above.
    EXPECT_FALSE(parseWordOrder("Big"));
    EXPECT_FALSE(parseWordOrder(""));
}
