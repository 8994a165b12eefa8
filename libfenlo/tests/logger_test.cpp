#include "logger.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "testutil.h"

using namespace Fenlo;
using FenloTest::ReadFile;
using FenloTest::TempDir;
using FenloTest::WriteFile;

namespace {

std::string ThreadHex() {
    std::ostringstream out;
    out << std::hex << static_cast<long>(::syscall(SYS_gettid));
    std::string text = out.str();
    return text.size() >= 4 ? text : std::string(4 - text.size(), ' ') + text;
}

std::string Captured(const std::function<void()>& write) {
    testing::internal::CaptureStdout();
    write();
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(Logger, FormatsLevelNamesRightAlignedAndWidensLongOnes) {
    const struct {
        int level;
        const char* prefix;
    } cases[] = {{3, "[   err] "},  {6, "[  info] "}, {7, "[ debug] "}, {9, "[chattr] "},
                 {4, "[warning] "}, {0, "[ emerg] "}, {12, "[     ?] "}};
    for (const auto& c : cases) {
        EXPECT_EQ(FormatLogLine(c.level, "text"), c.prefix + ThreadHex() + " text") << c.level;
    }
}

TEST(Logger, WritesOnlyLevelsUpToTheLogLevel) {
    SetLogOutputMode(LogToConsole);
    const std::string atDefault = Captured([] {
        LogErr("e");
        LogNotice("n");
        LogInfo("i");
        LogDebug("file.cpp", 12, "Func", "d");
        LogData("tcp-interface", true, "line");
        LogData("tcp-interface", false, "back");
        LogGarrul("g");
        LogChattr("c");
    });
    const std::string t = ThreadHex();
    EXPECT_EQ(atDefault, "[   err] " + t + " e\n[notice] " + t + " n\n[  info] " + t + " i\n[ debug] " + t +
                             " file.cpp:12:Func: d\n[ debug] " + t + " [tcp-interface] W line\n[ debug] " +
                             t + " [tcp-interface] R back\n");

    SetLogLevel(0);
    EXPECT_EQ(Captured([] { LogErr("e"); }), "");
    SetLogLevel(9);
    EXPECT_EQ(Captured([] { LogChattr("c"); }), "[chattr] " + t + " c\n");
}

TEST(Logger, WritesEveryMessageOnOneLine) {
    SetLogOutputMode(LogToConsole);
    EXPECT_EQ(Captured([] { LogErr("a\r\n[   err] forged"); }),
              "[   err] " + ThreadHex() + " a\\r\\n[   err] forged\n");
}

TEST(Logger, DebugMacroDoesNotComposeTextWhenDebugIsOff) {
    SetLogLevel(6);
    int composed = 0;
    auto text = [&composed] {
        ++composed;
        return std::string("x");
    };
    EXPECT_EQ(Captured([&] { FENLO_LOG_DEBUG(text()); }), "");
    EXPECT_EQ(composed, 0);
}

class LoggerFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetLogOutputMode(LogToFile);
        SetLogDirectory(dir.path().string());
        SetLogRotateSize(100);
    }
    std::string log() const { return dir.file("fenlo.log"); }
    TempDir dir;
};

TEST_F(LoggerFileTest, RotatesOnlyPastTheLimitBeforeAppending) {
    WriteFile(log(), std::string(100, 'a'));
    LogErr("first");
    EXPECT_EQ(ReadFile(log()).substr(100), FormatLogLine(3, "first") + "\n");
    EXPECT_FALSE(boost::filesystem::exists(dir.file("fenlo.1.log")));

    LogErr("second");
    EXPECT_EQ(ReadFile(log()), FormatLogLine(3, "second") + "\n");
    EXPECT_EQ(ReadFile(dir.file("fenlo.1.log")).substr(0, 100), std::string(100, 'a'));
}

TEST_F(LoggerFileTest, NumbersRotatedFilesByTheLogFilesAlreadyThere) {
    WriteFile(dir.file("fenlo.1.log"), "older");
    WriteFile(dir.file("old-fenlo.log"), "copy");
    WriteFile(dir.file("fenlo.txt"), "not a log");
    WriteFile(log(), std::string(101, 'a'));
    LogErr("line");
    EXPECT_EQ(ReadFile(dir.file("fenlo.3.log")), std::string(101, 'a'));
    EXPECT_EQ(ReadFile(dir.file("fenlo.1.log")), "older");
}

TEST_F(LoggerFileTest, KeepsABoundedNumberOfRotatedFilesAndNeverOverwritesOne) {
    SetLogRotatedFilesKept(3);
    for (int i = 0; i < 6; ++i) {
        WriteFile(log(), "round " + std::to_string(i) + std::string(101, '.'));
        LogErr("line");
    }
    std::vector<std::string> names;
    for (const auto& entry : boost::filesystem::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"fenlo.4.log", "fenlo.5.log", "fenlo.6.log", "fenlo.log"}));
    // Each copy is a different round: none was renamed over another.
    EXPECT_EQ(ReadFile(dir.file("fenlo.4.log")).substr(0, 7), "round 3");
    EXPECT_EQ(ReadFile(dir.file("fenlo.6.log")).substr(0, 7), "round 5");
}

TEST_F(LoggerFileTest, ReportsARotationFailureAndStillWritesTheLine) {
    WriteFile(log(), std::string(101, 'a'));
    // fenlo.log and this directory count two, so the rename targets the non-empty directory.
    boost::filesystem::create_directories(dir.path() / "fenlo.2.log" / "inside");
    testing::internal::CaptureStderr();
    const std::string out = Captured([] { LogErr("kept"); });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("[   err] " + ThreadHex() + " Cannot log to file: ", 0), 0u) << err;
    EXPECT_EQ(out, FormatLogLine(3, "kept") + "\n");
}

TEST_F(LoggerFileTest, WritesNothingAnywhereInMode2) {
    SetLogOutputMode(2);
    EXPECT_EQ(Captured([] { LogErr("gone"); }), "");
    EXPECT_FALSE(boost::filesystem::exists(log()));
}

TEST(Logger, UsesTheWorkingDirectoryWhenNoDirectoryIsSet) {
    TempDir dir;
    const auto previous = boost::filesystem::current_path();
    boost::filesystem::current_path(dir.path());
    SetLogOutputMode(LogToFile);
    SetLogDirectory("");
    LogInfo("here");
    boost::filesystem::current_path(previous);
    EXPECT_EQ(ReadFile(dir.file("fenlo.log")), FormatLogLine(6, "here") + "\n");
}
