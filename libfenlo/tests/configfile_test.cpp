#include "configfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "logger.h"
#include "testutil.h"

using namespace Fenlo;
using FenloTest::ReadFile;
using FenloTest::TempDir;
using FenloTest::WriteFile;

class ConfigFileTest : public ::testing::Test {
protected:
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
    testing::internal::CaptureStdout();
    auto file = ConfigFile::Create(name());
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(file->GetValue("s", "a"), "b = c");
    EXPECT_EQ(file->GetValue("s", "t"), "padded value");
    EXPECT_EQ(file->GetValues("s", "empty"), std::vector<std::string>{""});
    EXPECT_EQ(file->GetValue("s", "missing"), "");
    EXPECT_EQ(file->GetValue("", ""), "");
    EXPECT_NE(log.find("Invalid configuration file line: x\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("comment"), std::string::npos) << log;
}

TEST_F(ConfigFileTest, KeepsValuesOfRepeatedKeysInOrder) {
    WriteFile(name(), "s.k=1\ns.k=2\n");
    auto file = ConfigFile::Create(name());
    auto section = file->GetSection("s");
    EXPECT_EQ(section->GetValues("k"), (std::vector<std::string>{"1", "2"}));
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
    auto section = ConfigFile::Create(name())->GetSection("a.b");
    EXPECT_EQ(section->GetKeys("keys_root_"), (std::vector<std::string>{"keys_root_1", "keys_root_2"}));
    EXPECT_EQ(section->GetKeys(""), (std::vector<std::string>{"keys_root_1", "keys_root_2", "other"}));
}

TEST_F(ConfigFileTest, SavesTheWholeFileSortedWithoutCommentsOwnerOnly) {
    WriteFile(name(), "# hand-edited\nz.k = last\na.k=  first\na.k=second\n");
    auto file = ConfigFile::Create(name());
    file->SetValue("m", "k", "middle");
    EXPECT_EQ(ReadFile(name()), "a.k=first\na.k=second\nm.k=middle\nz.k=last\n");
    struct stat info {};
    ASSERT_EQ(::stat(name().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(boost::filesystem::exists(name() + ".tmp"));
}

TEST_F(ConfigFileTest, FallsBackToTheTemporaryFileAndRestoresTheFileOnTheNextChange) {
    WriteFile(name() + ".tmp", "s.k=saved\n");
    auto file = ConfigFile::Create(name());
    EXPECT_EQ(file->GetValue("s", "k"), "saved");
    testing::internal::CaptureStdout();
    file->SetValue("s", "n", "1");
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Cannot remove old config file: "), std::string::npos) << log;
    EXPECT_EQ(ReadFile(name()), "s.k=saved\ns.n=1\n");
}

TEST_F(ConfigFileTest, RunsEmptyWhenNoFileExists) {
    testing::internal::CaptureStdout();
    auto file = ConfigFile::Create(name());
    const std::string log = testing::internal::GetCapturedStdout();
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
    EXPECT_NE(log.find("Cannot open configuration file " + name()), std::string::npos) << log;
    EXPECT_EQ(file->GetValue("s", "k"), "new");
    EXPECT_EQ(ReadFile(name()), "s.k=old\n");
}
