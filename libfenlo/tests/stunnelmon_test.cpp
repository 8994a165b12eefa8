#include "stunnelmon.h"

#include <gtest/gtest.h>

#include "proxymanager.h"
#include "testutil.h"

using namespace Fenlo;
using FenloTest::TempDir;
using FenloTest::WriteFile;

namespace {

const std::string kGlobal =
    "sslVersion = all\nsocket = l:TCP_NODELAY=1\nsocket = r:TCP_NODELAY=1\nforeground = yes\npid =\n";
const std::string kService = "[openvpn]\nclient = yes\naccept = localhost:1194\n";

struct ConfigCase {
    std::string name;
    std::string proxyKeys;  // fenlo.conf lines of the proxy section
    std::string serviceTail;
};

}  // namespace

TEST(StunnelMonitor, WritesOneServiceDirectOrThroughTheProxy) {
    const std::string p = "cirrane.fenlo.wan_proxy.";
    const std::vector<ConfigCase> cases = {
        {"no proxy", "", "connect = vpn.example:443\n"},
        {"http basic",
         p + "type=http\n" + p + "host=10.0.0.9\n" + p + "port=8888\n" + p + "authtype=basic\n" + p +
             "username=u\n" + p + "password=pw\n",
         "connect = 10.0.0.9:8888\nprotocolHost = vpn.example:443\nprotocol = connect\n"
         "protocolAuthentication = basic\nprotocolPassword = pw\nprotocolUsername = u\n"},
        {"socks5 without authentication",
         p + "type=socks5\n" + p + "host=h\n" + p + "port=1080\n" + p + "authtype=none\n",
         "connect = h:1080\nprotocolHost = vpn.example:443\nprotocol = socks\n"},
        {"unusable type", p + "type=HTTP\n" + p + "host=h\n" + p + "port=1\n",
         "connect = h:1\nprotocolHost = vpn.example:443\n"},
    };
    for (const ConfigCase& c : cases) {
        TempDir dir;
        WriteFile(dir.file("fenlo.conf"), c.proxyKeys);
        ProxyManager proxy(ConfigFile::Create(dir.file("fenlo.conf")));
        StunnelService service{"openvpn", 1194, "vpn.example", 443, false};
        EXPECT_EQ(StunnelMonitor::ConfigText({service}, &proxy), kGlobal + kService + c.serviceTail)
            << c.name;
    }
}

TEST(StunnelMonitor, AcceptsOnAllInterfacesWhenAsked) {
    StunnelService service{"web", 8080, "h", 1, true};
    EXPECT_EQ(StunnelMonitor::ConfigText({service}, nullptr),
              kGlobal + "[web]\nclient = yes\naccept = 0.0.0.0:8080\nconnect = h:1\n");
}

TEST(StunnelMonitor, TakesTheVersionFromTheLineNamingStunnel) {
    EXPECT_EQ(StunnelMonitor::VersionFromReport("Initializing inetd mode configuration\n"
                                                "stunnel 5.68 on x86_64-pc-linux-gnu platform\n"
                                                "Compiled with OpenSSL 3.0.9 30 May 2023\n"),
              "5.68");
    EXPECT_EQ(StunnelMonitor::VersionFromReport(""), "");
}

TEST(StunnelMonitor, EndWithoutStartOnlyLogs) {
    StunnelMonitor monitor({});
    monitor.EndThread();
    monitor.JoinThread();
    EXPECT_FALSE(monitor.IsRunning());
}
