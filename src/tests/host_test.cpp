/*
 * Checks the POSIX steps of the start-up against real folders, modes and environment variables.
 * Each folder test works below a temporary path of its own. The last test runs the whole "--set"
 * edit, which changes the process's working directory and keeps the data directory's lock, so it
 * has to put the directory back itself.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>

#include "host.h"

namespace fs = boost::filesystem;

namespace {

// Only picks a unique path; the directory is not created, so that a test can also start from a
// missing one.
class TempDir {
public:
    TempDir() : path_(fs::temp_directory_path() / fs::unique_path("fenlo-host-%%%%%%%%")) {}
    ~TempDir() {
        boost::system::error_code ec;
        // The error code overload does not throw on a failed removal, which a destructor must not
        // do.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    // Drops the file type bits, leaving the permissions with set-ID and sticky bits.
    return info.st_mode & 07777;
}

}  // namespace

// An empty PATH entry means the current directory, which for the agent is its data directory.
// Empty entries at the start, middle and end are therefore dropped, and an empty PATH is replaced
// by the usual system directories.
TEST(SearchPath, LeavesNoEmptyEntry) {
    const struct {
        const char* old;
        const char* expected;
    } cases[] = {
        {"/usr/bin:/bin", "/opt/f/stunnel:/opt/f/OpenVPN:/usr/bin:/bin"},
        {"", "/opt/f/stunnel:/opt/f/OpenVPN:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
        {"/usr/bin:", "/opt/f/stunnel:/opt/f/OpenVPN:/usr/bin"},
        {":/usr/bin::/bin:", "/opt/f/stunnel:/opt/f/OpenVPN:/usr/bin:/bin"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fenlo::SearchPath("/opt/f", c.old), c.expected) << c.old;
    }
}

TEST(DataDirectory, CreatesAMissingDirectoryOwnerOnly) {
    TempDir temp;
    // The parent "a" is missing as well, so more than one level has to be made.
    const fs::path data = temp.path() / "a" / "data";
    const Fenlo::Result<> prepared = fenlo::PrepareDataDirectory(data);
    EXPECT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(ModeOf(data), 0700u);
}

TEST(DataDirectory, LeavesAnExistingModeAloneAndRefusesOneOpenToOthers) {
    TempDir temp;
    fs::create_directories(temp.path());
    ASSERT_EQ(::chmod(temp.path().c_str(), 0700), 0);
    const Fenlo::Result<> prepared = fenlo::PrepareDataDirectory(temp.path());
    EXPECT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(ModeOf(temp.path()), 0700u);

    // Each mode opens the folder to the group or to others in some way, 0701 by the search bit
    // alone.
    for (mode_t open : {0755, 0750, 0701, 0770}) {
        ASSERT_EQ(::chmod(temp.path().c_str(), open), 0);
        const Fenlo::Result<> refused = fenlo::PrepareDataDirectory(temp.path());
        EXPECT_FALSE(refused);
        const std::string& error = refused.error();
        EXPECT_NE(error.find(temp.path().string()), std::string::npos) << error;
        EXPECT_NE(error.find("open to other users"), std::string::npos) << error;
        // The refusal must leave the mode as it was, rather than tighten it quietly.
        EXPECT_EQ(ModeOf(temp.path()), open);
    }
}

TEST(DataDirectory, RefusesAFileInItsPlace) {
    TempDir temp;
    fs::create_directories(temp.path());
    const fs::path file = temp.path() / "file";
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is looked at.
    std::ofstream(file.string()) << "x";
    EXPECT_NE(fenlo::PrepareDataDirectory(file).error().find("is not a directory"), std::string::npos);
}

TEST(SetConfigValues, EditsTheDataDirectorysFileOwnerOnlyAndNotWhileAnAgentHoldsIt) {
    TempDir temp;
    const fs::path data = temp.path() / "data";
    const fs::path previous = fs::current_path();
    ::setenv("FENLO_DATA_DIR", data.c_str(), 1);
    fs::create_directories(data);
    ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
    std::ofstream((data / "fenlo.conf").string()) << "# kept\nb.k=1\n";
    // Readable by all at first, so that the 0600 below can only come from the edit.
    ASSERT_EQ(::chmod((data / "fenlo.conf").c_str(), 0644), 0);

    EXPECT_EQ(fenlo::SetConfigValues("fenlo", {"a.k=secret", "b.k=2"}), 0);
    fs::current_path(previous);
    std::ifstream in((data / "fenlo.conf").string());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "b.k" is replaced where it stood and "a.k" appended, although they were given in the other
    // order.
    EXPECT_EQ(text, "# kept\nb.k=2\na.k=secret\n");
    EXPECT_EQ(ModeOf(data / "fenlo.conf"), 0600u);

    // This process holds the data directory's lock now, as a running agent would.
    EXPECT_EQ(fenlo::SetConfigValues("fenlo", {"a.k=other"}), 1);
    // 2 and not 1: the assignments are parsed before the data directory is entered, so the held
    // lock does not matter here.
    EXPECT_EQ(fenlo::SetConfigValues("fenlo", {"a.k"}), 2);
    // Needed again: the refused edit had already changed into the data directory before it failed
    // on the lock, and `temp` is about to remove that directory.
    fs::current_path(previous);
    ::unsetenv("FENLO_DATA_DIR");
}
