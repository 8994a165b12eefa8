#include <windows.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <string>

#include "fileutil.h"
#include "testutil.h"

using Fenlo::ReplaceWithFile;
using FenloTest::ReadFile;
using FenloTest::TempDir;
using FenloTest::WriteFile;

namespace {

// The file open for reading as another program would hold it, closed when the holder ends.
class Holder {
public:
    Holder(const std::string& path, DWORD share) {
        const std::wstring wide = boost::filesystem::path(path).wstring();
        h_ = ::CreateFileW(wide.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    }
    ~Holder() {
        if (h_ != INVALID_HANDLE_VALUE) {
            ::CloseHandle(h_);
        }
    }
    bool open() const { return h_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE h_;
};

}  // namespace

// A program that holds the file open without delete sharing (an editor, a backup) keeps the old
// file: the save fails after its retries and says why, and the new content waits in the source.
TEST(ReplaceWithFileOnWindows, LeavesBothFilesWhileTheTargetIsHeldWithoutDeleteSharing) {
    TempDir dir;
    WriteFile(dir.file("fenlo.conf"), "old\r\n");
    WriteFile(dir.file("fenlo.conf.tmp"), "new\r\n");
    Holder editor(dir.file("fenlo.conf"), FILE_SHARE_READ);
    ASSERT_TRUE(editor.open());
    const Result<> saved = ReplaceWithFile(dir.file("fenlo.conf.tmp"), dir.file("fenlo.conf"));
    EXPECT_FALSE(saved);
    EXPECT_NE(saved.error().find("cannot rename "), std::string::npos) << saved.error();
    EXPECT_EQ(ReadFile(dir.file("fenlo.conf")), "old\r\n");
    EXPECT_EQ(ReadFile(dir.file("fenlo.conf.tmp")), "new\r\n");
}
