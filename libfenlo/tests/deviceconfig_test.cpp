/*
 * Drives DeviceConfig through ProcessCommand, using a small device whose whole configuration is
 * one string. A command names an action and may name a file; the base class passes a stream to
 * Validate, Execute or Dump and reports the steps through a callback, which records them for
 * comparison. Relative paths are resolved against the working directory, so the fixture moves the
 * process into a temporary one for each test.
 */
#include "deviceconfig.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <istream>
#include <iterator>
#include <ostream>

#include "testutil.h"

using namespace Fenlo;

namespace {

// A device whose configuration is one line; lines starting with "bad" are errors.
class LineDevice : public DeviceConfig {
public:
    // The list is not owned and must outlive the device. Each event is stored flat, its name
    // followed by its arguments, as in {"executeresult", "Ok"}.
    explicit LineDevice(std::vector<std::vector<std::string>>* events)
        : DeviceConfig([events](const std::string& event, const std::vector<std::string>& args) {
              std::vector<std::string> entry = {event};
              entry.insert(entry.end(), args.begin(), args.end());
              events->push_back(entry);
          }) {}

    std::string current = "initial";

protected:
    ConfigCheckResult Validate(std::istream& in) override { return check(in); }
    ConfigCheckResult Execute(std::istream& in) override {
        ConfigCheckResult result = check(in);
        // check has just left the input in text, so the old configuration survives when there are
        // errors.
        if (result.errors.empty()) {
            current = text;
        }
        return result;
    }
    void Dump(std::ostream& out) override { out << current; }

private:
    ConfigCheckResult check(std::istream& in) {
        // Stream buffer iterators copy each character, blanks and line ends included, where
        // reading with ">>" would skip them.
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ConfigCheckResult result;
        result.messages.push_back("read " + std::to_string(text.size()) + " bytes");
        if (text.compare(0, 3, "bad") == 0) {
            result.errors.push_back("bad line");
        }
        return result;
    }
    std::string text;
};

// Runs the test in a data directory of its own.
class DeviceConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = boost::filesystem::current_path();
        boost::filesystem::current_path(dir_.path());
    }
    // Runs before dir_ is destroyed, so the process does not stay in a directory that is about to
    // be deleted.
    void TearDown() override { boost::filesystem::current_path(previous_); }

    FenloTest::TempDir dir_;
    boost::filesystem::path previous_;
    std::vector<std::vector<std::string>> events_;
    // Must come after events_, whose address it holds; members are destroyed in reverse order, so
    // the device goes first.
    LineDevice device_{&events_};
};

using Events = std::vector<std::vector<std::string>>;

}  // namespace

TEST_F(DeviceConfigTest, ExecutesTheDataItIsGivenAndReportsTheResult) {
    device_.ProcessCommand("execute", "new config");
    device_.ProcessCommand("execute", "bad config");
    EXPECT_EQ(device_.current, "new config");
    // The path is empty because the data came with the call. A failed result lists the number of
    // errors, the errors, the number of messages and the messages; "bad config" has 10 bytes.
    EXPECT_EQ(events_, (Events{{"executepre", ""},
                               {"executeresult", "Ok"},
                               {"executepre", ""},
                               {"executeresult", "Failed", "1", "bad line", "1", "read 10 bytes"}}));
    EXPECT_EQ(device_.DumpToText(), "new config");
}

TEST_F(DeviceConfigTest, ValidatesAFileOfTheDataDirectoryWithoutApplyingIt) {
    FenloTest::WriteFile(dir_.file("device.cfg"), "bad");
    device_.ProcessCommand("validate  device.cfg", "");
    // Built from the current path and not from dir_, as the two can be spelled differently when
    // the temporary folder is reached through a symbolic link.
    const std::string path = (boost::filesystem::current_path() / "device.cfg").string();
    EXPECT_EQ(events_,
              (Events{{"validatepre", path}, {"validateresult", "1", "bad line", "1", "read 3 bytes"}}));
    EXPECT_EQ(device_.current, "initial");
}

TEST_F(DeviceConfigTest, DumpsToAFileAndReportsItsPath) {
    device_.ProcessCommand("dump out.cfg", "");
    const std::string path = (boost::filesystem::current_path() / "out.cfg").string();
    EXPECT_EQ(FenloTest::ReadFile(path), "initial");
    EXPECT_EQ(events_, (Events{{"dumppre", path}, {"dumpresult", path, "Ok"}}));
}

TEST_F(DeviceConfigTest, RefusesMissingPathsAndPathsOutsideTheDataDirectory) {
    const struct {
        const char* line;
        const char* reason;
    } cases[] = {
        {"execute", "Missing parameter file path"},
        {"dump", "Missing parameter file path"},
        {"dump /etc/passwd", "Invalid parameter file path"},
        {"validate ../secret.cfg", "Invalid parameter file path"},
        {"execute sub/../../x", "Invalid parameter file path"},
    };
    for (const auto& c : cases) {
        events_.clear();
        device_.ProcessCommand(c.line, "");
        // The single event shows that the command was turned down before any "pre" event.
        // "sub/../../x" is caught although it starts inside: it goes down one level and up two.
        EXPECT_EQ(events_, (Events{{"commandinvalid", c.line, c.reason}})) << c.line;
    }
    EXPECT_EQ(device_.current, "initial");
}

TEST_F(DeviceConfigTest, AFileThatCannotBeOpenedFailsTheExecution) {
    device_.ProcessCommand("execute missing.cfg", "");
    const std::string path = (boost::filesystem::current_path() / "missing.cfg").string();
    // The final "0" counts messages: the device's check would have added one, so it did not run.
    EXPECT_EQ(events_, (Events{{"executepre", path},
                               {"executeresult", "Failed", "1", "Could not open " + path, "0"}}));
}
