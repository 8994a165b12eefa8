/*
 * Checks UpdateFile, which writes a file only if its content differs from what is wanted and
 * answers Unchanged, Written or Failed. Two tests pass in the writer of Disk, which can be made to
 * fail and records each request; the last uses the default writer with a real obstacle. Between
 * calls UpdateFile remembers which paths are failing, and this decides how loudly the next result
 * is logged.
 */
#include "fileupdate.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "logger.h"
#include "testutil.h"

using namespace Fenlo;
using FenloTest::ReadFile;
using FenloTest::TempDir;
using FenloTest::WriteFile;

namespace {

// A writer whose disk can be filled; it remembers what it was asked to write.
struct Disk {
    bool full = false;
    std::vector<std::string> writes;
    FileWriter writer() {
        // Captures this, so the Disk must outlive the writer. In return, a later change of full
        // affects writers already handed out.
        return [this](const std::string& path, const std::string& content) -> Result<> {
            // Recorded before the check for a full disk, so that failed attempts are counted too.
            writes.push_back(content);
            if (full) {
                return Fail("cannot write " + path + ".tmp: No space left on device");
            }
            WriteFile(path, content);
            return {};
        };
    }
};

}  // namespace

TEST(UpdateFile, WritesOnlyAFileThatDoesNotHoldTheContentAlready) {
    TempDir dir;
    const std::string path = dir.file("fenlo.ttr");
    Disk disk;
    // With the disk full, a needless write cannot pass unnoticed: it would turn Unchanged into
    // Failed.
    disk.full = true;
    struct Case {
        const char* held;  // nullptr: no file
        const char* content;
        FileUpdate expected;
    };
    // The comparison is exact, so a missing final newline is a difference. An empty file already
    // holds "", but a missing file does not and has to be written.
    for (const Case& c : {Case{"CA\n", "CA\n", FileUpdate::Unchanged}, Case{"", "", FileUpdate::Unchanged},
                          Case{"CA\n", "CA", FileUpdate::Failed}, Case{"CA\n", "CB\n", FileUpdate::Failed},
                          Case{nullptr, "", FileUpdate::Failed}}) {
        boost::filesystem::remove(path);
        if (c.held != nullptr) {
            WriteFile(path, c.held);
        }
        disk.writes.clear();
        testing::internal::CaptureStdout();
        EXPECT_EQ(UpdateFile(path, c.content, "Could not write to fenlo.ttr", disk.writer()), c.expected)
            << c.content;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(disk.writes.size(), c.expected == FileUpdate::Unchanged ? 0u : 1u) << c.content;
    }
}

TEST(UpdateFile, SaysAFailingFileAtErrOnceUntilAWriteOfItSucceedsAgain) {
    SetLogOutputMode(LogToConsole);
    // Lets debug messages through, which the check of logs[1] relies on.
    SetLogLevel(7);
    TempDir dir;
    const std::string ccl = dir.file("fenlo.ccl");
    const std::string ttr = dir.file("fenlo.ttr");
    Disk disk;
    std::vector<std::string> logs;
    // Keeps the output of each call apart, so logs[n] belongs to the call numbered n from 0.
    auto update = [&](const std::string& path, const std::string& content) {
        testing::internal::CaptureStdout();
        UpdateFile(path, content, "Could not write to " + path, disk.writer());
        logs.push_back(testing::internal::GetCapturedStdout());
    };
    const std::string reason = ": cannot write " + ccl + ".tmp: No space left on device";

    // Two failures of ccl give an error and then a debug line, and ttr gets an error of its own.
    // Write "3" succeeds and gives a notice, "4" is silent, and "5" fails at error level again
    // because the success ended the earlier run of failures.
    disk.full = true;
    update(ccl, "1");
    update(ccl, "2");
    update(ttr, "1");
    disk.full = false;
    update(ccl, "3");
    update(ccl, "4");
    disk.full = true;
    update(ccl, "5");

    ASSERT_EQ(logs.size(), 6u);
    EXPECT_NE(logs[0].find("[   err]"), std::string::npos) << logs[0];
    EXPECT_NE(logs[0].find(" Could not write to " + ccl + reason + "\n"), std::string::npos) << logs[0];
    EXPECT_EQ(logs[1].find("[   err]"), std::string::npos) << logs[1];
    EXPECT_NE(logs[1].find("[ debug]"), std::string::npos) << logs[1];
    EXPECT_NE(logs[1].find("Could not write to " + ccl + reason + "\n"), std::string::npos) << logs[1];
    // Another file is another problem.
    EXPECT_NE(logs[2].find("[   err]"), std::string::npos) << logs[2];
    EXPECT_NE(logs[3].find("[notice]"), std::string::npos) << logs[3];
    EXPECT_NE(logs[3].find(" " + ccl + " could be written again\n"), std::string::npos) << logs[3];
    EXPECT_EQ(logs[4], "");
    EXPECT_NE(logs[5].find("[   err]"), std::string::npos) << logs[5];
}

TEST(UpdateFile, LeavesTheOldFileWholeWhenTheNewOneCannotBeWritten) {
    TempDir dir;
    const std::string path = dir.file("fenlo.ccl");
    WriteFile(path, "old CA\n");
    // Creating the temporary file fails even for root while a folder holds its name.
    boost::filesystem::create_directory(path + ".tmp");

    testing::internal::CaptureStdout();
    // Succeeds despite the blocked temporary name, because equal content needs no write.
    EXPECT_EQ(UpdateFile(path, "old CA\n", "Could not write to fenlo.ccl"), FileUpdate::Unchanged);
    EXPECT_EQ(UpdateFile(path, "new CA\n", "Could not write to fenlo.ccl"), FileUpdate::Failed);
    EXPECT_EQ(ReadFile(path), "old CA\n");
    boost::filesystem::remove(path + ".tmp");
    // The same call now goes through: the earlier failure is not held against the file.
    EXPECT_EQ(UpdateFile(path, "new CA\n", "Could not write to fenlo.ccl"), FileUpdate::Written);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ReadFile(path), "new CA\n");
}
