#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

#include "deviceidentity.h"
#include "host.h"

namespace fs = boost::filesystem;
using fenlo::NetworkAdapter;

namespace {

NetworkAdapter Adapter(const char* name, int index, uint8_t last, int assignType, bool device) {
    NetworkAdapter a;
    a.name = name;
    a.index = index;
    a.mac = {0x02, 0x00, 0x00, 0x00, 0x00, last};
    a.addressAssignType = assignType;
    a.backedByDevice = device;
    return a;
}

class TempDir {
public:
    TempDir() : path_(fs::temp_directory_path() / fs::unique_path("fenlo-host-%%%%%%%%")) {}
    ~TempDir() {
        boost::system::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

}  // namespace

TEST(DeviceIdentity, PrefersPermanentDeviceBackedAddressesOverVirtualAdapters) {
    const struct {
        const char* what;
        std::vector<NetworkAdapter> adapters;
        const char* expected;  // name of the chosen adapter, "" for none
    } cases[] = {
        {"server: a down ifb with a random address listed before the NIC",
         {Adapter("ifb0", 2, 1, 1, false), Adapter("eth0", 3, 2, 0, true), Adapter("eth1", 4, 3, 0, true)},
         "eth0"},
        {"bridge and docker0 before the NIC",
         {Adapter("docker0", 2, 1, 3, false), Adapter("br0", 3, 2, 2, false),
          Adapter("enp3s0", 5, 3, 0, true)},
         "enp3s0"},
        {"kernel order is the interface index, not the list order",
         {Adapter("eth1", 9, 1, 0, true), Adapter("eth0", 3, 2, 0, true)},
         "eth0"},
        {"a permanent virtual address beats a random one",
         {Adapter("vethA", 2, 1, 1, false), Adapter("dummy0", 4, 2, 0, false)},
         "dummy0"},
        {"container: only a veth with a set address", {Adapter("eth0", 7, 1, 3, false)}, "eth0"},
        {"sysfs unreadable: the first adapter with an address",
         {Adapter("b", 5, 1, -1, false), Adapter("a", 4, 2, -1, false)},
         "a"},
    };
    for (const auto& c : cases) {
        const int chosen = fenlo::ChooseIdentityAdapter(c.adapters);
        ASSERT_GE(chosen, 0) << c.what;
        EXPECT_EQ(c.adapters[static_cast<size_t>(chosen)].name, c.expected) << c.what;
    }
}

TEST(DeviceIdentity, IgnoresAdaptersWithoutAnAddress) {
    NetworkAdapter tunnel = Adapter("tun0", 2, 0, 0, true);
    tunnel.mac = {};
    NetworkAdapter zeros = Adapter("zero", 3, 0, 0, true);
    zeros.mac = {0, 0, 0, 0, 0, 0};
    EXPECT_EQ(fenlo::ChooseIdentityAdapter({tunnel, zeros}), -1);
    EXPECT_EQ(fenlo::ChooseIdentityAdapter({tunnel, zeros, Adapter("eth0", 9, 0x5e, 1, false)}), 2);
    EXPECT_EQ(fenlo::FormatMac({0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}), "00:1A:2B:3C:4D:5E");
}

TEST(DeviceIdentity, LeavesUnknownOrEmptyPartsOutOfTheSystemDescription) {
    const struct {
        const char* product;
        const char* build;
        const char* manufacturer;
        const char* firmware;
        const char* expected;
    } cases[] = {
        {"Windows 10 Pro", "19045", "Dell Inc.", "OptiPlex 7010",
         "Windows 10 Pro/19045 Dell Inc./OptiPlex 7010"},
        // Wine: the firmware values exist but are empty.
        {"Microsoft Windows 7", "7601", "", "", "Microsoft Windows 7/7601"},
        {"Windows 10 Pro", "19045", "Dell Inc.", "", "Windows 10 Pro/19045"},
        {"Windows 10 Pro", "19045", "", "OptiPlex 7010", "Windows 10 Pro/19045"},
        {"Windows 10 Pro", "19045", "?", "OptiPlex 7010", "Windows 10 Pro/19045"},
        {"Windows 10 Pro", "19045", "  ", "\t", "Windows 10 Pro/19045"},
        {" Windows 10 Pro ", " 19045", "Dell Inc. ", " OptiPlex", "Windows 10 Pro/19045 Dell Inc./OptiPlex"},
        {"", "", "", "", "Windows/?"},
        {"?", "?", "Dell Inc.", "OptiPlex 7010", "Windows/? Dell Inc./OptiPlex 7010"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fenlo::ComposeSystemDescription(c.product, c.build, c.manufacturer, c.firmware, "Windows"),
                  c.expected)
            << c.product << "|" << c.build << "|" << c.manufacturer << "|" << c.firmware;
    }
}

namespace {

// The adapter list as the network service gives it at boot: one answer per call, the last repeated.
struct FakeAdapterSource {
    // "" lists no adapter with an address; "!" fails to list at all.
    std::vector<std::string> answers;
    size_t calls = 0;
    std::string operator()() {
        const std::string& answer = answers[std::min(calls++, answers.size() - 1)];
        if (answer == "!") {
            throw std::runtime_error(
                "Cannot generate device ID: GetAdaptersAddresses() failed: cannot get size of "
                "adapter address.");
        }
        return answer;
    }
};

struct WaitRecord {
    std::vector<std::chrono::milliseconds> slept;
    std::vector<std::string> reports;
    fenlo::DeviceIdWait wait(bool keepWaiting = true) {
        fenlo::DeviceIdWait w;
        w.sleep = [this, keepWaiting](std::chrono::milliseconds d) {
            slept.push_back(d);
            return keepWaiting;
        };
        w.report = [this](const std::string& text) { reports.push_back(text); };
        return w;
    }
};

}  // namespace

TEST(DeviceIdentity, AsksAgainForTheAdaptersUntilOneHasAnAddress) {
    FakeAdapterSource source{{"!", "!", "", "00:1A:2B:3C:4D:5E"}};
    WaitRecord record;
    EXPECT_EQ(fenlo::WaitForDeviceId(std::ref(source), record.wait()), "00:1A:2B:3C:4D:5E");
    EXPECT_EQ(source.calls, 4u);
    EXPECT_EQ(record.slept, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(2000)));
    // Once per reason, then the result.
    ASSERT_EQ(record.reports.size(), 3u);
    EXPECT_EQ(
        record.reports[0],
        "Waiting for the network adapters (Cannot generate device ID: GetAdaptersAddresses() failed: cannot "
        "get size of adapter address.); asking again every 2 s for up to 60 s");
    EXPECT_EQ(
        record.reports[1],
        "Waiting for the network adapters (no network adapter with a hardware address is listed); asking "
        "again every 2 s for up to 60 s");
    EXPECT_EQ(record.reports[2], "Network adapter found after 6 s: device 00:1A:2B:3C:4D:5E");
}

TEST(DeviceIdentity, AnAdapterListedAtOnceIsTakenWithoutWaiting) {
    FakeAdapterSource source{{"00:1A:2B:3C:4D:5E"}};
    WaitRecord record;
    EXPECT_EQ(fenlo::WaitForDeviceId(std::ref(source), record.wait()), "00:1A:2B:3C:4D:5E");
    EXPECT_TRUE(record.slept.empty());
    EXPECT_TRUE(record.reports.empty());
}

TEST(DeviceIdentity, GivesUpOnTheAdaptersAfterTheLimit) {
    {
        FakeAdapterSource failing{{"!"}};
        WaitRecord record;
        try {
            fenlo::WaitForDeviceId(std::ref(failing), record.wait());
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(
                e.what(),
                "Cannot generate device ID: GetAdaptersAddresses() failed: cannot get size of adapter "
                "address. (still after 60 s)");
        }
        // At 0, 2, ..., 60 s.
        EXPECT_EQ(failing.calls, 31u);
        EXPECT_EQ(record.slept.size(), 30u);
        EXPECT_EQ(record.reports.size(), 1u);
    }
    {
        // Listed but without an address: empty, so that an ID pinned in the configuration can serve.
        FakeAdapterSource empty{{""}};
        WaitRecord record;
        fenlo::DeviceIdWait wait = record.wait();
        wait.interval = std::chrono::milliseconds(500);
        wait.limit = std::chrono::milliseconds(1500);
        EXPECT_EQ(fenlo::WaitForDeviceId(std::ref(empty), wait), "");
        EXPECT_EQ(empty.calls, 4u);
        ASSERT_EQ(record.reports.size(), 2u);
        EXPECT_EQ(
            record.reports[1],
            "Still no network adapter with a hardware address is listed after 1500 ms; without a device ID "
            "pinned in the configuration the agent cannot start");
    }
}

TEST(DeviceIdentity, AStopEndsTheWaitForTheAdapters) {
    for (const char* answer : {"!", ""}) {
        FakeAdapterSource source{{answer}};
        WaitRecord record;
        try {
            fenlo::WaitForDeviceId(std::ref(source), record.wait(false));
            ADD_FAILURE() << "no error for " << answer;
        } catch (const std::runtime_error& e) {
            const std::string text = e.what();
            EXPECT_EQ(text.rfind("Cannot generate device ID: ", 0), 0u) << text;
            EXPECT_NE(text.find(" (stopped while waiting)"), std::string::npos) << text;
        }
        EXPECT_EQ(source.calls, 1u);
    }
}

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

    for (mode_t open : {0755, 0750, 0701, 0770}) {
        ASSERT_EQ(::chmod(temp.path().c_str(), open), 0);
        const Fenlo::Result<> refused = fenlo::PrepareDataDirectory(temp.path());
        EXPECT_FALSE(refused);
        const std::string& error = refused.error();
        EXPECT_NE(error.find(temp.path().string()), std::string::npos) << error;
        EXPECT_NE(error.find("open to other users"), std::string::npos) << error;
        EXPECT_EQ(ModeOf(temp.path()), open);
    }
}

TEST(DataDirectory, RefusesAFileInItsPlace) {
    TempDir temp;
    fs::create_directories(temp.path());
    const fs::path file = temp.path() / "file";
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
    ASSERT_EQ(::chmod((data / "fenlo.conf").c_str(), 0644), 0);

    EXPECT_EQ(fenlo::SetConfigValues("fenlo", {"a.k=secret", "b.k=2"}), 0);
    fs::current_path(previous);
    std::ifstream in((data / "fenlo.conf").string());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "# kept\nb.k=2\na.k=secret\n");
    EXPECT_EQ(ModeOf(data / "fenlo.conf"), 0600u);

    // This process holds the data directory's lock now, as a running agent would.
    EXPECT_EQ(fenlo::SetConfigValues("fenlo", {"a.k=other"}), 1);
    EXPECT_EQ(fenlo::SetConfigValues("fenlo", {"a.k"}), 2);
    fs::current_path(previous);
    ::unsetenv("FENLO_DATA_DIR");
}
