#include "logmask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Fenlo;

TEST(IsSecretMemberName, TakesKeysPasswordsSecretsAndTokensInAnyCase) {
    for (const char* name : {"key", "Key", "pullAppKey", "privateKey", "password", "proxyPassword", "passwd",
                             "shared_secret", "apiToken", "credentials"}) {
        EXPECT_TRUE(IsSecretMemberName(name)) << name;
    }
    for (const char* name : {"id", "keys", "keyboard", "ipAddress", "protocol", ""}) {
        EXPECT_FALSE(IsSecretMemberName(name)) << name;
    }
}

TEST(MaskedForLog, HidesTheValueOfEverySecretMemberAtAnyDepth) {
    struct Case {
        std::string text;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {R"({"devices":[{"id":"d1","key":"s3cret-key","port":502}]})",
         R"({"devices":[{"id":"d1","key":"***","port":502}]})"},
        {R"({"key" : "a\"b,c}", "id":"x"})", R"({"key" : "***", "id":"x"})"},
        {R"({"key":123456,"id":1})", R"({"key":"***","id":1})"},
        {R"({"key":{"nested":"s3cret"},"key2":["x"],"id":1})", R"({"key":"***","key2":["x"],"id":1})"},
        {R"({"protocolOptions":{"password":"pw","unitId":"1"}})",
         R"({"protocolOptions":{"password":"***","unitId":"1"}})"},
        {R"(hash,{"key":"s3cret)", R"(hash,{"key":"***")"},
        {R"({"id":"key","text":"key: value"})", R"({"id":"key","text":"key: value"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MaskedForLog(c.text, 4096), c.logged) << c.text;
    }
}

TEST(MaskedForLog, KeepsOnlyTheLimitAndSaysHowLongTheWholeWas) {
    std::string config = "h,{\"devices\":[";
    for (int i = 0; i < 3000; ++i) {
        config += std::string(i ? "," : "") + "{\"id\":\"d" + std::to_string(i) + "\",\"key\":\"k3y-" +
                  std::to_string(i) + "\"}";
    }
    config += "]}";
    const std::string logged = MaskedForLog(config, 100);
    EXPECT_EQ(logged.substr(0, 100), MaskedForLog(config, config.size() * 2).substr(0, 100));
    EXPECT_EQ(logged.substr(100), "... (" + std::to_string(config.size()) + " bytes)");
    EXPECT_EQ(MaskedForLog(config, config.size() * 2).find("k3y-"), std::string::npos);
    EXPECT_EQ(MaskedForLog("short", 100), "short");
}

TEST(MaskSecrets, ReplacesEveryOccurrenceOfEachSecret) {
    EXPECT_EQ(MaskSecrets("pw=abc and abcabc, proxy xyz", "abc", "xyz"), "pw=**** and ********, proxy ****");
    EXPECT_EQ(MaskSecrets("nothing to hide", "", ""), "nothing to hide");
    EXPECT_EQ(MaskSecrets("a**a", "*", ""), "a********a");
}
