/*
 * Sorts the variables by table and offset, then walks them once, stretching the current read
 * request while the next item is near enough and starting another when it is not. splitRequest()
 * undoes such a merge. Both identify variables by the caller's index, not by position.
 */
#include "pollplan.h"

#include <algorithm>
#include <tuple>

namespace PullappModbus {

std::vector<ReadRequest> planReads(std::vector<PlanItem> items, unsigned maxGap) {
    std::sort(items.begin(), items.end(), [](const PlanItem& a, const PlanItem& b) {
        return std::make_tuple(a.table, a.offset, a.index) < std::make_tuple(b.table, b.offset, b.index);
    });
    std::vector<ReadRequest> requests;
    uint32_t end = 0;  // one past the last register or bit of the current request
    for (const PlanItem& item : items) {
        const bool bits = isBitTable(item.table);
        const uint32_t limit = bits ? kMaxBitsPerRead : kMaxRegistersPerRead;
        const uint32_t gap = bits ? 16u * maxGap : maxGap;
        const uint32_t itemEnd = static_cast<uint32_t>(item.offset) + item.count;
        if (!requests.empty()) {
            ReadRequest& current = requests.back();
            // An item may lie inside a longer one before it, so the end must not move back.
            const uint32_t newEnd = std::max(end, itemEnd);
            // With maxGap 4, two registers at 100 and one at 105 merge, since 105 <= 102 + 4:
            // start 100, count 6.
            if (current.table == item.table && item.offset <= end + gap && newEnd - current.start <= limit) {
                end = newEnd;
                current.count = static_cast<uint16_t>(end - current.start);
                current.members.push_back(item.index);
                continue;
            }
        }
        ReadRequest request;
        request.table = item.table;
        request.start = item.offset;
        request.count = item.count;
        request.members.push_back(item.index);
        requests.push_back(request);
        end = itemEnd;
    }
    return requests;
}

std::vector<ReadRequest> splitRequest(const ReadRequest& request, const std::vector<PlanItem>& items) {
    std::vector<ReadRequest> singles;
    // Keeps the member order; an index not found in items gives no request.
    for (size_t member : request.members) {
        for (const PlanItem& item : items) {
            if (item.index == member) {
                singles.push_back(ReadRequest{item.table, item.offset, item.count, {member}});
                break;
            }
        }
    }
    return singles;
}

}  // namespace PullappModbus
