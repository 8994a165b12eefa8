/*
 * Checks how the device ID and the system description are derived, from made-up adapters and
 * strings rather than the machine's own. The first tests cover the choice among adapters, one set
 * for lists with an interface index and an assign type, the other for lists with a current and a
 * permanent address. The last ones run the wait for an adapter with a scripted source and a
 * recorded sleep, so a wait of 60 s takes no real time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "deviceidentity.h"

using fenlo::NetworkAdapter;

namespace {

// Builds an adapter whose address differs from the others only in its last byte; `last` 1 gives
// 02:00:00:00:00:01. `assignType` follows Linux's addr_assign_type: 0 permanent, 1 random, 2 taken
// from another device, 3 set by software; the cases use -1 for one that could not be read.
NetworkAdapter Adapter(const char* name, int index, uint8_t last, int assignType, bool device) {
    NetworkAdapter a;
    a.name = name;
    a.index = index;
    a.mac = {0x02, 0x00, 0x00, 0x00, 0x00, last};
    a.addressAssignType = assignType;
    a.backedByDevice = device;
    return a;
}

}  // namespace

// A permanent address on a real device wins, then a permanent one on a virtual adapter, then
// whatever has an address. Equal candidates are settled by the lower interface index: eth0 with
// index 3 beats eth1 with index 9, though eth1 is listed first.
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
        // Stops the test on -1, which the cast below would turn into a huge index outside the
        // vector.
        ASSERT_GE(chosen, 0) << c.what;
        EXPECT_EQ(c.adapters[static_cast<size_t>(chosen)].name, c.expected) << c.what;
    }
}

// Here the list order decides, as there is no index to sort by. The first hardware adapter with an
// address wins over virtual ones listed before it, and a virtual adapter serves only when no
// hardware has an address.
TEST(DeviceIdentity, TakesTheFirstHardwareAdaptersPermanentAddressOnWindows) {
    using fenlo::ListedAdapter;
    const std::vector<uint8_t> nic = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    const std::vector<uint8_t> nic2 = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5F};
    const std::vector<uint8_t> tap = {0x00, 0xFF, 0x12, 0x34, 0x56, 0x78};
    const std::vector<uint8_t> randomWifi = {0x6A, 0x11, 0x22, 0x33, 0x44, 0x55};
    const std::vector<uint8_t> hyperV = {0x00, 0x15, 0x5D, 0x01, 0x02, 0x03};
    const std::vector<uint8_t> none;
    // The two addresses are separate so that a case can tell them apart: `hardware(randomWifi,
    // nic)` must give the permanent one, while `hardware(nic, none)` falls back to the current
    // one.
    const auto hardware = [](std::vector<uint8_t> now, std::vector<uint8_t> permanent) {
        return ListedAdapter{std::move(now), std::move(permanent), true};
    };
    // Virtual adapters report an invented permanent address: equal to the current one.
    const auto virtualAdapter = [](std::vector<uint8_t> now) { return ListedAdapter{now, now, false}; };
    const struct {
        const char* what;
        std::vector<ListedAdapter> adapters;
        const char* expected;
    } cases[] = {
        {"the NIC listed first, as before", {hardware(nic, nic), hardware(nic2, nic2)}, "00:1A:2B:3C:4D:5E"},
        {"OpenVPN's TAP adapter first", {virtualAdapter(tap), hardware(nic, nic)}, "00:1A:2B:3C:4D:5E"},
        {"a Hyper-V switch first", {virtualAdapter(hyperV), hardware(nic, nic)}, "00:1A:2B:3C:4D:5E"},
        {"Wi-Fi with a random address", {hardware(randomWifi, nic)}, "00:1A:2B:3C:4D:5E"},
        {"Wi-Fi with a random address behind a TAP adapter",
         {virtualAdapter(tap), hardware(randomWifi, nic2), hardware(nic, nic)},
         "00:1A:2B:3C:4D:5F"},
        {"loopback without an address, then the NIC",
         {virtualAdapter(none), hardware(nic, nic)},
         "00:1A:2B:3C:4D:5E"},
        {"hardware whose permanent address is unknown",
         {virtualAdapter(tap), hardware(nic, none)},
         "00:1A:2B:3C:4D:5E"},
        {"no physical adapter: the first virtual one with an address",
         {virtualAdapter(none), virtualAdapter(tap), virtualAdapter(hyperV)},
         "00:FF:12:34:56:78"},
        {"no adapter with an address", {virtualAdapter(none), hardware(none, none)}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fenlo::DeviceIdFromListedAdapters(c.adapters), c.expected) << c.what;
    }
}

// Both adapters are permanent and device-backed, so they would outrank the random, virtual eth0 if
// a missing or all-zero address counted.
TEST(DeviceIdentity, IgnoresAdaptersWithoutAnAddress) {
    NetworkAdapter tunnel = Adapter("tun0", 2, 0, 0, true);
    tunnel.mac = {};
    NetworkAdapter zeros = Adapter("zero", 3, 0, 0, true);
    zeros.mac = {0, 0, 0, 0, 0, 0};
    EXPECT_EQ(fenlo::ChooseIdentityAdapter({tunnel, zeros}), -1);
    // The result is the position in the list, 2, and not eth0's interface index, 9.
    EXPECT_EQ(fenlo::ChooseIdentityAdapter({tunnel, zeros, Adapter("eth0", 9, 0x5e, 1, false)}), 2);
    EXPECT_EQ(fenlo::FormatMac({0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}), "00:1A:2B:3C:4D:5E");
}

// The firmware part needs both manufacturer and product: if either is empty, blank or "?", both
// are left out. The system part is always there, with the last argument in place of an unknown
// product and "?" for an unknown build. Blanks around a part are trimmed.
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
    // Counts the questions asked, and thereby picks the next answer; the tests read it afterwards.
    size_t calls = 0;
    std::string operator()() {
        // With four answers, calls 0 to 3 take one each and a fifth takes the last again.
        // `answers` must not be empty, or `size() - 1` would wrap around.
        const std::string& answer = answers[std::min(calls++, answers.size() - 1)];
        if (answer == "!") {
            throw std::runtime_error(
                "Cannot generate device ID: GetAdaptersAddresses() failed: cannot get size of "
                "adapter address.");
        }
        return answer;
    }
};

// Stands in for the clock and the log of a wait, keeping what was asked of each.
struct WaitRecord {
    std::vector<std::chrono::milliseconds> slept;
    std::vector<std::string> reports;
    // The callbacks hold `this`, so the record must outlive the wait made from it. `keepWaiting`
    // is what each sleep returns; false plays a stop that arrives during the sleep.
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

// Two failures, then an empty list, then an address: the reason for waiting changes once, which
// makes two waiting reports and a final one.
TEST(DeviceIdentity, AsksAgainForTheAdaptersUntilOneHasAnAddress) {
    FakeAdapterSource source{{"!", "!", "", "00:1A:2B:3C:4D:5E"}};
    WaitRecord record;
    // Passed by reference, so that the calls are counted in this object and not in a copy.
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
    // Three sleeps of 2 s make the 6 s, though no real time has passed: the time is added up from
    // the intervals.
    EXPECT_EQ(record.reports[2], "Network adapter found after 6 s: device 00:1A:2B:3C:4D:5E");
}

// Without a wait there is nothing to report, not even the adapter found.
TEST(DeviceIdentity, AnAdapterListedAtOnceIsTakenWithoutWaiting) {
    FakeAdapterSource source{{"00:1A:2B:3C:4D:5E"}};
    WaitRecord record;
    EXPECT_EQ(fenlo::WaitForDeviceId(std::ref(source), record.wait()), "00:1A:2B:3C:4D:5E");
    EXPECT_TRUE(record.slept.empty());
    EXPECT_TRUE(record.reports.empty());
}

// At the limit the last answer decides the outcome: a source that still fails ends in an
// exception, an empty list in an empty ID.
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
        // 60 s / 2 s = 30 sleeps, with one more question after the last of them.
        EXPECT_EQ(record.slept.size(), 30u);
        // Only the waiting report; the giving up is told by the exception's text.
        EXPECT_EQ(record.reports.size(), 1u);
    }
    {
        // Listed but without an address: empty, so that an ID pinned in the configuration can serve.
        FakeAdapterSource empty{{""}};
        WaitRecord record;
        fenlo::DeviceIdWait wait = record.wait();
        // Asked at 0, 500, 1000 and 1500 ms, hence four calls. The limit is no whole number of
        // seconds, so the report gives it in ms.
        wait.interval = std::chrono::milliseconds(500);
        wait.limit = std::chrono::milliseconds(1500);
        EXPECT_EQ(fenlo::WaitForDeviceId(std::ref(empty), wait), "");
        EXPECT_EQ(empty.calls, 4u);
        // An empty ID comes back without an exception, so the second report is what explains the
        // failure to the operator.
        ASSERT_EQ(record.reports.size(), 2u);
        EXPECT_EQ(
            record.reports[1],
            "Still no network adapter with a hardware address is listed after 1500 ms; without a device ID "
            "pinned in the configuration the agent cannot start");
    }
}

// A stop throws for an empty list too, unlike the limit, so that it cannot be taken for a machine
// without adapters.
TEST(DeviceIdentity, AStopEndsTheWaitForTheAdapters) {
    for (const char* answer : {"!", ""}) {
        FakeAdapterSource source{{answer}};
        WaitRecord record;
        try {
            fenlo::WaitForDeviceId(std::ref(source), record.wait(false));
            ADD_FAILURE() << "no error for " << answer;
        } catch (const std::runtime_error& e) {
            const std::string text = e.what();
            // Finding the text at position 0 makes it a prefix. For "!" the source's own message
            // brings it; for an empty list the wait has to add it.
            EXPECT_EQ(text.rfind("Cannot generate device ID: ", 0), 0u) << text;
            EXPECT_NE(text.find(" (stopped while waiting)"), std::string::npos) << text;
        }
        // The false from the first sleep ends the wait without another question.
        EXPECT_EQ(source.calls, 1u);
    }
}
