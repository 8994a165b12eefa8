/*
 * Compares crc32Update with zlib's crc32 over many lengths and start offsets, both in one call and
 * in two chained calls.
 */
#include "liblodrin/crc32.h"

#include <zlib.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

using namespace Lodrin;

// Page files move between machines, so every build must give zlib's values, whatever it is built on.
TEST(Crc32Test, GivesZlibsValuesForEveryLengthAndSplit) {
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // The standard check value of CRC-32 for the digits 1 to 9.
    EXPECT_EQ(crc32Update(0, check, sizeof check), 0xCBF43926u);
    EXPECT_EQ(crc32Update(0, nullptr, 0), 0u);

    std::mt19937 random(7);
    std::vector<uint8_t> data(4096 + 64);
    for (auto& b : data) {
        b = static_cast<uint8_t>(random());
    }
    for (size_t size : {1, 3, 7, 8, 15, 16, 31, 32, 63, 64, 65, 127, 128, 255, 256, 1000, 4096 + 63}) {
        for (size_t offset : {0, 1, 3}) {
            const uint8_t* p = data.data() + offset;
            const auto expected = static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(size)));
            EXPECT_EQ(crc32Update(0, p, size), expected) << size << " at " << offset;
            const size_t half = size / 2;
            // The first result is the start value of the second call. With size 1 the first half
            // is empty, so a call over no bytes has to hand its start value back unchanged.
            EXPECT_EQ(crc32Update(crc32Update(0, p, half), p + half, size - half), expected)
                << size << " split at " << half;
        }
    }
}
