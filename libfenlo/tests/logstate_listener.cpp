// Every test starts from the log settings the test program started with, whatever the test
// before it changed: the tests run in one process when run without CTest.
#include <gtest/gtest.h>

#include "logger.h"

namespace {

class LogSettingsRestorer : public ::testing::EmptyTestEventListener {
public:
    LogSettingsRestorer()
        : level_(Fenlo::GetLogLevel()),
          mode_(Fenlo::GetLogOutputMode()),
          directory_(Fenlo::GetLogDirectory()),
          rotateSize_(Fenlo::GetLogRotateSize()) {}

    void OnTestEnd(const ::testing::TestInfo&) override {
        Fenlo::SetLogLevel(level_);
        Fenlo::SetLogOutputMode(mode_);
        Fenlo::SetLogDirectory(directory_);
        Fenlo::SetLogRotateSize(rotateSize_);
        Fenlo::SetLogRotatedFilesKept(Fenlo::kDefaultLogRotatedFilesKept);
    }

private:
    uint16_t level_;
    int mode_;
    std::string directory_;
    uint32_t rotateSize_;
};

const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new LogSettingsRestorer);
    return true;
}();

}  // namespace
