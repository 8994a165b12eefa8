#include "fileutil.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "testutil.h"

using namespace Fenlo;
using FenloTest::ReadFile;
using FenloTest::TempDir;
using FenloTest::WriteFile;

TEST(ReplaceWithFile, ReplacesAnExistingFileAndLeavesNoSource) {
    TempDir dir;
    WriteFile(dir.file("record"), "old\n");
    WriteFile(dir.file("record.tmp"), "new\n");
    std::string error;
    EXPECT_TRUE(ReplaceWithFile(dir.file("record.tmp"), dir.file("record"), &error)) << error;
    EXPECT_EQ(ReadFile(dir.file("record")), "new\n");
    EXPECT_FALSE(boost::filesystem::exists(dir.file("record.tmp")));
}

TEST(ReplaceWithFile, LeavesTheFileAsItWasWithoutASource) {
    TempDir dir;
    WriteFile(dir.file("record"), "old\n");
    std::string error;
    EXPECT_FALSE(ReplaceWithFile(dir.file("record.tmp"), dir.file("record"), &error));
    EXPECT_NE(error.find("cannot rename " + dir.file("record.tmp")), std::string::npos) << error;
    EXPECT_EQ(ReadFile(dir.file("record")), "old\n");
}

// A save cut short (power loss between writing and renaming) leaves "<name>.tmp" behind; every
// later save must still go through.
TEST(ReplaceFileOwnerOnly, SavesOverAStaleTemporaryFileAndTheOldFile) {
    TempDir dir;
    WriteFile(dir.file("client.ovpn"), "old profile\n");
    WriteFile(dir.file("client.ovpn.tmp"), "half a profile");
    std::string error;
    EXPECT_TRUE(ReplaceFileOwnerOnly(dir.file("client.ovpn"), "profile\n", &error)) << error;
    EXPECT_EQ(ReadFile(dir.file("client.ovpn")), "profile\n");
    EXPECT_FALSE(boost::filesystem::exists(dir.file("client.ovpn.tmp")));
}
