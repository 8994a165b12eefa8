/*
 * Checks which device identifiers CheckDeviceId accepts and how the version string is put together
 * from the device name and the library versions. An empty message stands for an accepted
 * identifier.
 */
#include "application.h"

#include <gtest/gtest.h>

#include <regex>

using namespace Fenlo;

// The id that starts with a two-byte character is written as two literals, because a hex escape
// takes in every hex digit that follows it.
TEST(CheckDeviceId, AcceptsPrintableIdsOf8To128Characters) {
    const struct {
        std::string id;
        std::string message;
    } cases[] = {
        {"", "Too short"},
        {"1234567", "Too short"},
        {"12345678", ""},
        {"00:1A:2B:3C:4D:5E", ""},
        {std::string(128, 'x'), ""},
        {std::string(129, 'x'), "Too long"},
        {"1234\t678", "Invalid char at position 4"},
        {"12345678\x7f", "Invalid char at position 8"},
        {"\xc3\xa9"
         "2345678",
         "Invalid char at position 0"},
        {"        ", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckDeviceId(c.id), c.message) << c.id;
    }
}

TEST(Application, VersionStringListsTheLibrariesAfterTheDeviceName) {
    Application::SetDeviceName("Test Device");
    const std::string version = Application::GetVersionString();
    const std::string head = "Test Device (libfenlo/0.8.0; OpenSSL/";
    ASSERT_EQ(version.compare(0, head.size(), head), 0) << version;
    const std::string tail = "; liblodrin/0.4.0)";
    // The substr below subtracts both lengths from the size, which would wrap around if the string
    // were shorter.
    ASSERT_GT(version.size(), head.size() + tail.size());
    EXPECT_EQ(version.compare(version.size() - tail.size(), tail.size(), tail), 0) << version;
    // OpenSSL's bare version, then the OpenVPN and stunnel parts when those programs are installed.
    const std::string libraries = version.substr(head.size(), version.size() - head.size() - tail.size());
    EXPECT_TRUE(
        std::regex_match(libraries, std::regex(R"([0-9.]+(; OpenVPN/[^;]+)?(; stunnel/[0-9][^;]*)?)")))
        << libraries;
}
