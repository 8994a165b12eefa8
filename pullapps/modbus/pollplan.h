#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "address.h"

// Groups the variables of a device into as few Modbus read requests as the protocol allows.
namespace PullappModbus {

// Per-request limits of Modbus (function codes 3/4 and 1/2).
constexpr unsigned kMaxRegistersPerRead = 125;
constexpr unsigned kMaxBitsPerRead = 2000;

struct PlanItem {
    Table table = Table::HoldingRegister;
    uint16_t offset = 0;
    uint16_t count = 1;  // registers or bits
    size_t index = 0;    // the caller's own index of the variable
};

struct ReadRequest {
    Table table = Table::HoldingRegister;
    uint16_t start = 0;
    uint16_t count = 0;
    std::vector<size_t> members;  // indices of the items the request covers
};

// Items of one table are merged when the unused registers between them are at most `maxGap`
// (bits: at most 16 × `maxGap`, the same number of bytes on the wire) and the request stays
// within the limits above. Reading across a gap saves a round trip for a few bytes.
std::vector<ReadRequest> planReads(std::vector<PlanItem> items, unsigned maxGap);

// One request per member, for controllers that refuse to read across a gap.
std::vector<ReadRequest> splitRequest(const ReadRequest& request, const std::vector<PlanItem>& items);

}  // namespace PullappModbus
