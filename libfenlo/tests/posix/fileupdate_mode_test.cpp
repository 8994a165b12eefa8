/*
 * Checks that updating a file with identical content reports it unchanged, yet still tightens its
 * mode from 0644 to 0600.
 */
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "fileupdate.h"
#include "testutil.h"

using namespace Fenlo;
using FenloTest::TempDir;
using FenloTest::WriteFile;

TEST(UpdateFile, KeepsAnUnchangedFileReadableByTheAgentOnly) {
    TempDir dir;
    const std::string path = dir.file("client.ovpn");
    WriteFile(path, "profile with key\n");
    ::chmod(path.c_str(), 0644);

    EXPECT_EQ(UpdateFile(path, "profile with key\n", "Error writing config to client.ovpn"),
              FileUpdate::Unchanged);

    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask drops the file type bits, leaving only the permissions to compare.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}
