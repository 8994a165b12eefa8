#include "apiclient.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace Fenlo;

TEST(CheckCompanyId, AcceptsFiveGroupsWithAValidDammCheckDigit) {
    const struct {
        std::string id;
        std::string message;
    } cases[] = {
        {"0000-0000-0000-0000-0000", ""},
        {"0000-0000-0000-0000-0001", "Check digit invalid"},
        {"5724-0000-0000-0000-0009", "Check digit invalid"},
        {"0000-0000-0000-0000-000", "Too short"},
        {"", "Too short"},
        {"0000-0000-0000-0000-00000", "Too long"},
        {"00a0-0000-0000-0000-0000", "Invalid char 'a' at position 2"},
        {"00000-000-0000-0000-0000", "Invalid char '0' at position 4"},
        {"0000-0000-0000-0000-000-", "Invalid char '-' at position 23"},
        {"0000 0000-0000-0000-0000", "Invalid char ' ' at position 4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckCompanyId(c.id), c.message) << c.id;
    }
}

TEST(CheckCompanyId, AgreesWithTheDammAlgorithmOnEveryCheckDigit) {
    // 572 is the textbook example: its Damm check digit is 4.
    EXPECT_EQ(CheckCompanyId("0000-0000-0000-0000-5724"), "");
    int accepted = 0;
    for (char digit = '0'; digit <= '9'; ++digit) {
        accepted += CheckCompanyId(std::string("1234-5678-9012-3456-789") + digit).empty();
    }
    EXPECT_EQ(accepted, 1);
}

TEST(ReplaceProfileKeyBlock, PutsExactlyTheAgentKeyBetweenTheKeyLines) {
    const std::string profile = "client\nremote x 1194\n<key>\nserver line 1\nserver line 2\n</key>\nverb 3";
    const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n";
    EXPECT_EQ(ReplaceProfileKeyBlock(profile, pem),
              "client\nremote x 1194\n<key>\n" + pem + "</key>\nverb 3\n");
    EXPECT_EQ(ReplaceProfileKeyBlock("a\n<key>\nb", pem), "a\n<key>\n" + pem);
    EXPECT_EQ(ReplaceProfileKeyBlock("", pem), "");
}

TEST(ApiClient, NamesItsRequestKinds) {
    EXPECT_EQ(ApiClient::CommandTypeName(1), "keyupdate");
    EXPECT_EQ(ApiClient::CommandTypeName(8), "downloadmqttlodrinconfig");
    EXPECT_EQ(ApiClient::CommandTypeName(9), "LAST_UNUSED");
    EXPECT_EQ(ApiClient::CommandTypeName(10), "Unknown state: 10");
    EXPECT_EQ(ApiClient::CommandTypeName(-1), "Unknown state: -1");
}
