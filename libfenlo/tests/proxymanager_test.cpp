/*
 * Checks a reader and writer of proxy settings against a real configuration file in a temporary
 * directory. Tests put text under the proxy section, either straight into the ConfigFile or
 * through the ProxyManager setters, and then compare what the getters make of it. The fixture and
 * the manager share one ConfigFile, so a write is visible to the next query without a reload. A
 * callback handed to the manager collects its events for the notification test.
 */
#include "proxymanager.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "testutil.h"

using namespace Fenlo;
using FenloTest::ReadFile;
using FenloTest::TempDir;
using FenloTest::WriteFile;

namespace {

// The empty file has to be written first, because Create is given its path. Setter tests read the
// same path again to see what was saved.
std::shared_ptr<ConfigFile> emptyConfig(const TempDir& dir) {
    WriteFile(dir.file("fenlo.conf"), "");
    return ConfigFile::Create(dir.file("fenlo.conf"));
}

}  // namespace

class ProxyManagerTest : public ::testing::Test {
protected:
    ProxyManagerTest()
        : file(emptyConfig(dir)), proxy(file, [this](const std::string& component, const std::string& event) {
              events.emplace_back(component, event);
          }) {}

    // Goes past the setters of ProxyManager, so a test can store texts such as "80a" or "http "
    // exactly as they stand.
    void set(const std::string& key, const std::string& value) {
        file->SetValue(ProxyManager::kSectionName, key, value);
    }

    // Members are constructed in this order. The directory must exist before emptyConfig writes
    // into it, and the manager comes last because it takes the file and a callback that appends to
    // events. On destruction the manager goes first, while the others still exist.
    TempDir dir;
    std::shared_ptr<ConfigFile> file;
    std::vector<std::pair<std::string, std::string>> events;
    ProxyManager proxy;
};

TEST_F(ProxyManagerTest, MissingKeysReadAsEmptyAndMeanNoProxy) {
    EXPECT_EQ(proxy.type(), "");
    EXPECT_EQ(proxy.host(), "");
    EXPECT_EQ(proxy.port(), "");
    EXPECT_EQ(proxy.portNumber(), 0);
    EXPECT_FALSE(proxy.isEnabled());
    EXPECT_FALSE(proxy.isHttp());
    EXPECT_FALSE(proxy.isSocks5());
    EXPECT_FALSE(proxy.hasAuth());
}

TEST_F(ProxyManagerTest, ReadsTheSectionAfreshAtEveryQuery) {
    set("type", "socks5");
    set("host", "proxy.example");
    set("username", "alice");
    set("password", "s3cret");
    EXPECT_TRUE(proxy.isSocks5());
    EXPECT_EQ(proxy.host(), "proxy.example");
    EXPECT_EQ(proxy.username(), "alice");
    EXPECT_EQ(proxy.password(), "s3cret");

    set("type", "http");
    // The same manager object switches from SOCKS5 to HTTP between two queries, so a type cached
    // at construction or at first use would fail here.
    EXPECT_TRUE(proxy.isHttp());
    EXPECT_FALSE(proxy.isSocks5());
    // Keys of other sections do not count.
    file->SetValue("cirrane.fenlo.other", "host", "elsewhere");
    EXPECT_EQ(proxy.host(), "proxy.example");
}

TEST_F(ProxyManagerTest, AnEditedFileTakesEffectThroughANewlyLoadedConfiguration) {
    // A line of the file is the section name, a dot, the key, an equals sign and the value.
    WriteFile(dir.file("edited.conf"),
              "cirrane.fenlo.wan_proxy.type=http\ncirrane.fenlo.wan_proxy.port=3128\n");
    ProxyManager edited(ConfigFile::Create(dir.file("edited.conf")),
                        [](const std::string&, const std::string&) {});
    EXPECT_TRUE(edited.isHttp());
    EXPECT_EQ(edited.portNumber(), 3128);
}

// Every non-empty type in the table counts as enabled, even one that neither isHttp nor isSocks5
// recognises: "http " with its trailing blank is enabled but is not HTTP.
TEST_F(ProxyManagerTest, TypeComparisonsAreExactAndCaseSensitive) {
    struct Case {
        std::string type;
        bool enabled, http, socks5;
    };
    const std::vector<Case> cases = {
        {"", false, false, false},     {"http", true, true, false},    {"socks5", true, false, true},
        {"HTTP", true, false, false},  {"Socks5", true, false, false}, {"https", true, false, false},
        {"http ", true, false, false}, {"socks4", true, false, false},
    };
    for (const Case& c : cases) {
        set("type", c.type);
        EXPECT_EQ(proxy.isEnabled(), c.enabled) << c.type;
        EXPECT_EQ(proxy.isHttp(), c.http) << c.type;
        EXPECT_EQ(proxy.isSocks5(), c.socks5) << c.type;
    }
}

// The texts "" and "none" switch authentication off. The match is exact, so "None" counts as
// authentication that is neither basic nor NTLM.
TEST_F(ProxyManagerTest, AuthTypeNoneOrEmptyMeansNoAuthentication) {
    set("type", "http");
    set("username", "bob");
    set("password", "pw");
    struct Case {
        std::string authType;
        bool auth, basic, ntlm;
    };
    const std::vector<Case> cases = {
        {"", false, false, false},    {"none", false, false, false}, {"basic", true, true, false},
        {"ntlm", true, false, true},  {"NTLM", true, false, false},  {"digest", true, false, false},
        {"None", true, false, false},
    };
    for (const Case& c : cases) {
        set("authtype", c.authType);
        EXPECT_EQ(proxy.authType(), c.authType);
        EXPECT_EQ(proxy.hasAuth(), c.auth) << c.authType;
        EXPECT_EQ(proxy.isBasicAuth(), c.basic) << c.authType;
        EXPECT_EQ(proxy.isNtlmAuth(), c.ntlm) << c.authType;
    }
}

// The whole text must consist of digits: "80a", " 80" and "+80" give 0, while leading zeros are
// accepted, so "0080" gives 80. A 0 can therefore stand for a stored "0", a missing port or an
// invalid one; port() still returns the raw text.
TEST_F(ProxyManagerTest, PortNumberIsZeroUnlessThePortIsAnUnsigned16BitNumber) {
    const std::vector<std::pair<std::string, uint16_t>> cases = {
        {"3128", 3128}, {"0", 0},  {"65535", 65535}, {"65536", 0}, {"99999999999999999999", 0},
        {"80a", 0},     {"-1", 0}, {" 80", 0},       {"+80", 0},   {"", 0},
        {"0080", 80},
    };
    for (const auto& c : cases) {
        set("port", c.first);
        EXPECT_EQ(proxy.portNumber(), c.second) << c.first;
        EXPECT_EQ(proxy.port(), c.first);
    }
}

TEST_F(ProxyManagerTest, SettersStoreTheirKeysAndWriteTheFile) {
    proxy.setType("http");
    proxy.setHost("10.1.2.3");
    proxy.setPort("8080");
    proxy.setAuthType("basic");
    proxy.setUsername("carol");
    proxy.setPassword("pa ss");
    // No save is requested between the setters and this read, so the setters themselves must have
    // written the file.
    const std::string saved = ReadFile(dir.file("fenlo.conf"));
    for (const char* line : {"cirrane.fenlo.wan_proxy.type=http", "cirrane.fenlo.wan_proxy.host=10.1.2.3",
                             "cirrane.fenlo.wan_proxy.port=8080", "cirrane.fenlo.wan_proxy.authtype=basic",
                             "cirrane.fenlo.wan_proxy.username=carol"}) {
        EXPECT_NE(saved.find(line), std::string::npos) << line << "\n" << saved;
    }
    // The password contains a blank, so it is checked by loading the file again and not by its raw
    // line.
    EXPECT_EQ(ConfigFile::Create(dir.file("fenlo.conf"))->GetValue(ProxyManager::kSectionName, "password"),
              "pa ss");
    EXPECT_TRUE(proxy.isBasicAuth());
    EXPECT_EQ(proxy.portNumber(), 8080);
}

TEST_F(ProxyManagerTest, NumericPortIsStoredAsDecimalTextOrEmptyWhenOutOfRange) {
    const std::vector<std::pair<int, std::string>> cases = {
        {1080, "1080"}, {0, "0"}, {65535, "65535"}, {65536, ""}, {-1, ""},
    };
    for (const auto& c : cases) {
        // The seeded text shows that an out-of-range number such as 65536 clears the old port
        // instead of leaving it in place.
        proxy.setPort("stale");
        proxy.setPort(c.first);
        EXPECT_EQ(proxy.port(), c.second) << c.first;
    }
}

TEST_F(ProxyManagerTest, NotifyChangedRaisesProxyChangedOfProxyManager) {
    proxy.notifyChanged();
    // An ASSERT stops the test here if no event arrived, since events[0] would then be out of
    // bounds.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "proxymanager");
    EXPECT_EQ(events[0].second, "proxychanged");
    EXPECT_STREQ(ProxyManager::kSectionName, "cirrane.fenlo.wan_proxy");
}
