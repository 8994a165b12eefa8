/*
 * Checks two ways to put new content in place of a file. ReplaceWithFile renames a finished source
 * over the target, while ReplaceFileOwnerOnly is given the content and goes through a sibling file
 * ending in ".tmp". On success the temporary name is gone, and on a failed rename the target keeps
 * its old content.
 */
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
    const Result<> replaced = ReplaceWithFile(dir.file("record.tmp"), dir.file("record"));
    EXPECT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(ReadFile(dir.file("record")), "new\n");
    EXPECT_FALSE(boost::filesystem::exists(dir.file("record.tmp")));
}

TEST(ReplaceWithFile, LeavesTheFileAsItWasWithoutASource) {
    TempDir dir;
    WriteFile(dir.file("record"), "old\n");
    // The source was never created, so the rename fails and the error has to name it.
    const Result<> replaced = ReplaceWithFile(dir.file("record.tmp"), dir.file("record"));
    EXPECT_FALSE(replaced);
    EXPECT_NE(replaced.error().find("cannot rename " + dir.file("record.tmp")), std::string::npos)
        << replaced.error();
    EXPECT_EQ(ReadFile(dir.file("record")), "old\n");
}

// A save cut short (power loss between writing and renaming) leaves "<name>.tmp" behind; every
// later save must still go through.
TEST(ReplaceFileOwnerOnly, SavesOverAStaleTemporaryFileAndTheOldFile) {
    TempDir dir;
    WriteFile(dir.file("client.ovpn"), "old profile\n");
    // Deliberately longer than the new content, 14 bytes against 8: writing over it without
    // truncating would leave "rofile" at the end.
    WriteFile(dir.file("client.ovpn.tmp"), "half a profile");
    const Result<> saved = ReplaceFileOwnerOnly(dir.file("client.ovpn"), "profile\n");
    EXPECT_TRUE(saved) << saved.error();
    EXPECT_EQ(ReadFile(dir.file("client.ovpn")), "profile\n");
    EXPECT_FALSE(boost::filesystem::exists(dir.file("client.ovpn.tmp")));
}
