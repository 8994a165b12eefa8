/*
 * Drives ConfigFile against real files in a temporary directory: a test writes text to name(),
 * loads it with ConfigFile::Create, then compares the values held in memory and the bytes on disk.
 * The two can part ways: a refused change alters neither, while a change whose save fails stays in
 * memory and leaves the disk as it was. Saves go through a sibling file ending in ".tmp", which
 * some tests plant, block or look for. Log messages are checked by capturing standard output
 * around the call that writes them.
 */
#include "configfile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <iostream>

#include "logger.h"
#include "testutil.h"

using namespace Fenlo;
using FenloTest::ReadFile;
using FenloTest::TempDir;
using FenloTest::WriteFile;

class ConfigFileTest : public ::testing::Test {
protected:
    // Only builds the path. Nothing is created there until a test calls WriteFile or a save
    // succeeds.
    std::string name() const { return dir.file("fenlo.conf"); }
    TempDir dir;
};

TEST_F(ConfigFileTest, LoadsKeysValuesAndSkipsCommentsAndInvalidLines) {
    WriteFile(name(),
              "  # comment\n"
              "; another\n"
              "\n"
              "s.a = b = c\n"
              "x\n"
              "s.t =\t padded value \r\n"
              "s.empty=\n"
              "=novalue\n");
    // The capture has to surround Create, because a bad line is reported while the file is being
    // loaded.
    testing::internal::CaptureStdout();
    auto file = ConfigFile::Create(name());
    const std::string log = testing::internal::GetCapturedStdout();
    // Only the first "=" splits a line, so the rest of "b = c" stays in the value. Blanks around
    // key and value are trimmed, and so are the tab and the "\r" of the padded line below.
    EXPECT_EQ(file->GetValue("s", "a"), "b = c");
    EXPECT_EQ(file->GetValue("s", "t"), "padded value");
    // GetValues proves that "s.empty=" was kept as one empty string. GetValue could not, since it
    // returns "" for a missing key too.
    EXPECT_EQ(file->GetValues("s", "empty"), std::vector<std::string>{""});
    EXPECT_EQ(file->GetValue("s", "missing"), "");
    EXPECT_EQ(file->GetValue("", ""), "");
    EXPECT_NE(log.find("Invalid configuration file line: " + name() +
                       " line 5 has no \"=\" (1 bytes, not shown)\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("comment"), std::string::npos) << log;
}

TEST_F(ConfigFileTest, KeepsValuesOfRepeatedKeysInOrder) {
    WriteFile(name(), "s.k=1\ns.k=2\n");
    auto file = ConfigFile::Create(name());
    auto section = file->GetSection("s");
    EXPECT_EQ(section->GetValues("k"), (std::vector<std::string>{"1", "2"}));
    // With several values under one key, GetValue gives the first; AddValue appends to them and
    // SetValue replaces them all with one.
    EXPECT_EQ(section->GetValue("k"), "1");
    section->AddValue("k", "3");
    EXPECT_EQ(section->GetValues("k"), (std::vector<std::string>{"1", "2", "3"}));
    section->SetValue("k", "only");
    EXPECT_EQ(section->GetValues("k"), std::vector<std::string>{"only"});
    section->RemoveKey("k");
    EXPECT_TRUE(section->GetValues("k").empty());
}

TEST_F(ConfigFileTest, ListsKeysOfASectionByPrefix) {
    WriteFile(name(), "a.b.keys_root_2=x\na.b.keys_root_1=y\na.b.other=z\na.bc.keys_root_3=w\nother=1\n");
    // The pointer from Create is a temporary that is gone after this statement, so a section must
    // stay usable without its caller holding the file.
    auto section = ConfigFile::Create(name())->GetSection("a.b");
    // Keys come back sorted, not in file order. "keys_root_3" is left out because its section
    // "a.bc" merely starts with "a.b"; section names must match whole.
    EXPECT_EQ(section->GetKeys("keys_root_"), (std::vector<std::string>{"keys_root_1", "keys_root_2"}));
    EXPECT_EQ(section->GetKeys(""), (std::vector<std::string>{"keys_root_1", "keys_root_2", "other"}));
}

TEST_F(ConfigFileTest, SavesTheWholeFileSortedWithoutCommentsOwnerOnly) {
    WriteFile(name(), "# hand-edited\nz.k = last\na.k=  first\na.k=second\n");
    auto file = ConfigFile::Create(name());
    // One change in any section rewrites the whole file from memory, which is why the "#" line
    // disappears and the blanks around "=" go too.
    file->SetValue("m", "k", "middle");
    EXPECT_EQ(ReadFile(name()), "a.k=first\na.k=second\nm.k=middle\nz.k=last\n");
    struct stat info {};
    ASSERT_EQ(::stat(name().c_str(), &info), 0);
    // The mask drops the file type bits of st_mode. 0600 lets the owner read and write and gives
    // group and others nothing.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(boost::filesystem::exists(name() + ".tmp"));
}

TEST_F(ConfigFileTest, FallsBackToTheTemporaryFileAndRestoresTheFileOnTheNextChange) {
    // Only the temporary file exists, the state left when a save stops after the old file is gone
    // but before the rename.
    WriteFile(name() + ".tmp", "s.k=saved\n");
    auto file = ConfigFile::Create(name());
    EXPECT_EQ(file->GetValue("s", "k"), "saved");
    EXPECT_TRUE(file->SetValue("s", "n", "1"));
    EXPECT_EQ(ReadFile(name()), "s.k=saved\ns.n=1\n");
    EXPECT_FALSE(boost::filesystem::exists(name() + ".tmp"));
}

TEST_F(ConfigFileTest, LeavesTheFileOnDiskUnchangedWhenASaveCannotBeWrittenWhole) {
    // 8 + 90 = 98 bytes, and the changed text is just as long, so the limit of 40 set below stops
    // the save in the middle.
    const std::string before = "s.k=old\ns.secret=" + std::string(80, 'x') + "\n";
    WriteFile(name(), before);
    auto file = ConfigFile::Create(name());
    // A file size limit makes the write of the temporary file fail part way, as a full disk does.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // A write beyond the limit raises SIGXFSZ, which ends the process by default. Once it is
    // ignored, the write returns an error that the save can report.
    const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. With the hard limit untouched, even an unprivileged process
    // may raise it again afterwards.
    struct rlimit small = old;
    small.rlim_cur = 40;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is checked only after the limit is lifted, since the output of a failing check
    // could hit the limit itself.
    const bool saved = file->SetValue("s", "k", "new");
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, previousHandler);
    // The log line may itself have hit the limit when standard output is a file.
    std::cout.clear();
    EXPECT_FALSE(saved);
    EXPECT_EQ(ReadFile(name()), before);
    EXPECT_FALSE(boost::filesystem::exists(name() + ".tmp"));
    EXPECT_EQ(file->GetValue("s", "k"), "new");
}

TEST_F(ConfigFileTest, RefusesKeysAndValuesThatWouldAddLinesOfTheirOwn) {
    WriteFile(name(), "s.k=old\n");
    auto file = ConfigFile::Create(name());
    // Each entry would read back differently from what was set, or break the line format. For
    // example, key "k=x" with value "v" would be saved as "s.k=x=v" and load as key "k" with value
    // "x=v".
    const struct {
        const char* key;
        // Not a const char* like key, because one value contains a NUL byte, at which a C string
        // would end.
        std::string value;
    } refused[] = {
        {"k", "Acme\ncirrane.fenlo.wan_proxy.host=evil"},
        {"k", "Acme\rx"},
        {"k", std::string("a\0b", 3)},
        {"k=x", "v"},
        {"k\nx", "v"},
        {" k", "v"},
    };
    for (const auto& c : refused) {
        testing::internal::CaptureStdout();
        EXPECT_FALSE(file->SetValue("s", c.key, c.value)) << c.key;
        EXPECT_FALSE(file->AddValue("s", c.key, c.value)) << c.key;
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("Refusing"), std::string::npos) << log;
        // The refusal must not quote the value; "evil" occurs only in the first one.
        EXPECT_EQ(log.find("evil"), std::string::npos) << log;
    }
    EXPECT_EQ(file->GetValue("s", "k"), "old");
    EXPECT_EQ(ReadFile(name()), "s.k=old\n");
}

TEST_F(ConfigFileTest, AppliesSeveralChangesInOneSaveOrNoneOfThem) {
    WriteFile(name(), "s.a=1\ns.gone=x\n");
    auto section = ConfigFile::Create(name())->GetSection("s");
    testing::internal::CaptureStdout();
    // The change to "a" is valid and comes first, yet it must not take effect, because the newline
    // in "b" makes Apply refuse the whole set.
    EXPECT_FALSE(section->Apply(ConfigChanges().Set("a", "2").Add("b", "bad\nline")));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(section->GetValue("a"), "1");
    EXPECT_EQ(ReadFile(name()), "s.a=1\ns.gone=x\n");

    EXPECT_TRUE(section->Apply(ConfigChanges().Set("a", "2").Add("b", "1").Add("b", "2").Remove("gone")));
    EXPECT_EQ(ReadFile(name()), "s.a=2\ns.b=1\ns.b=2\n");
}

TEST_F(ConfigFileTest, RunsEmptyWhenNoFileExists) {
    testing::internal::CaptureStdout();
    auto file = ConfigFile::Create(name());
    const std::string log = testing::internal::GetCapturedStdout();
    // A missing file is logged but does not make Create fail: the caller gets an empty
    // configuration that it can query.
    EXPECT_NE(log.find("Cannot load configuration file " + name()), std::string::npos) << log;
    EXPECT_EQ(file->GetValue("s", "k"), "");
}

TEST_F(ConfigFileTest, KeepsAChangeInMemoryWhenItCannotBeSaved) {
    WriteFile(name(), "s.k=old\n");
    auto file = ConfigFile::Create(name());
    // A directory where the temporary file should go makes every save fail.
    boost::filesystem::create_directory(name() + ".tmp");
    testing::internal::CaptureStdout();
    file->SetValue("s", "k", "new");
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Cannot save configuration file " + name()), std::string::npos) << log;
    EXPECT_EQ(file->GetValue("s", "k"), "new");
    EXPECT_EQ(ReadFile(name()), "s.k=old\n");
}
