/*
 * Feeds splitLines with chunks as a socket might deliver them and checks both the lines found and
 * the bytes left over for the next read.
 */
#include "pushclient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using PullappModbus::PushClient;

namespace {

struct Split {
    std::vector<std::string> lines;
    std::string rest;
};

// The rest and the discard flag live across all chunks, as they do for one connection.
Split split(std::vector<std::string> chunks, size_t maxLine = PushClient::kMaxLineBytes) {
    Split result;
    bool discarding = false;
    for (const std::string& chunk : chunks) {
        result.rest += chunk;
        PushClient::splitLines(result.rest, discarding, result.lines, maxLine);
    }
    return result;
}

}  // namespace

TEST(PushClientLines, SplitsAtCarriageReturnsAndLineFeedsWithoutEmptyLines) {
    Split s = split({"HELO 1.0\r\nRTCH 1\n\n\rDEVC OK\rIFC"});
    EXPECT_EQ(s.lines, (std::vector<std::string>{"HELO 1.0", "RTCH 1", "DEVC OK"}));
    EXPECT_EQ(s.rest, "IFC");
}

TEST(PushClientLines, JoinsALineSplitAcrossReads) {
    Split s = split({"IN", "FO {\"id\":", "\"x\"}\n"});
    EXPECT_EQ(s.lines, (std::vector<std::string>{"INFO {\"id\":\"x\"}"}));
    EXPECT_EQ(s.rest, "");
}

// With a limit of 16 the first 10 bytes are kept, and 20 bytes start the discard. The line feed
// after "bbb" ends it, so IFCH is the first line reported.
TEST(PushClientLines, DropsAnOverlongLineUpToItsEndAndKeepsTheNext) {
    Split s = split({std::string(10, 'a'), std::string(10, 'b'), "bbb\nIFCH\n"}, 16);
    EXPECT_EQ(s.lines, (std::vector<std::string>{"IFCH"}));
    EXPECT_EQ(s.rest, "");
}
