#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fenlo {

// "<system description> Fenlo for <platform>/1.0.4"; throws std::runtime_error
// "Cannot generate device name: ..." when the machine cannot be described.
std::string GenerateDeviceName();

// MAC address of the machine's first network adapter as upper-case hex pairs joined by ":",
// empty when that adapter has none; throws std::runtime_error "Cannot generate device ID: ...".
std::string GenerateDeviceId();

// What the identity rule needs to know of one network adapter.
struct NetworkAdapter {
    std::string name;
    int index = 0;                // kernel order
    std::vector<uint8_t> mac;     // empty when the adapter has no hardware address
    int addressAssignType = -1;   // 0 permanent, 1 random, 2 stolen, 3 set by user; -1 unknown
    bool backedByDevice = false;  // a bus device (PCI, USB, ...) and not a virtual adapter
};

// The adapter whose address identifies the machine, or -1: the first (in kernel order) with a
// permanent address that is backed by a device, else the first with a permanent address, else the
// first with any address. Virtual adapters with random addresses would change the ID on reboot.
int ChooseIdentityAdapter(const std::vector<NetworkAdapter>& adapters);

// One adapter as Windows lists it (GetAdaptersAddresses order): the address it uses now, the one its
// hardware came with (empty when unknown) and whether a hardware device backs it (GetIfTable2).
struct ListedAdapter {
    std::vector<uint8_t> address;
    std::vector<uint8_t> permanentAddress;
    bool hardwareInterface = false;
};

// The Windows device ID: the permanent address of the first hardware adapter that has one, else
// the address of the first hardware adapter, else that of the first adapter with an address; empty
// when none has. A TAP adapter, a Hyper-V switch or a Wi-Fi adapter with a random address listed
// first would otherwise change the ID.
std::string DeviceIdFromListedAdapters(const std::vector<ListedAdapter>& adapters);

// "00:1A:2B:3C:4D:5E".
std::string FormatMac(const std::vector<uint8_t>& mac);

// Product name + "/" + build, then " " + manufacturer + "/" + firmware product when both of those
// are known. Empty (or blank) values count as unknown, as does "?": the product name then becomes
// `defaultName` and the build "?", and the firmware part is left out, so no " /" appears.
std::string ComposeSystemDescription(const std::string& productName, const std::string& build,
                                     const std::string& manufacturer, const std::string& firmwareProduct,
                                     const std::string& defaultName);

// While the machine boots, its network service may not yet list the adapters (or none with a
// hardware address): the device ID is asked for again every `interval` for at most `limit`.
struct DeviceIdWait {
    static constexpr std::chrono::milliseconds kDefaultInterval{2000};
    static constexpr std::chrono::milliseconds kDefaultLimit{60000};
    std::chrono::milliseconds interval = kDefaultInterval;
    std::chrono::milliseconds limit = kDefaultLimit;
    // Waits the interval; false when the wait is to end early (the service is being stopped).
    // Unset: a plain sleep.
    std::function<bool(std::chrono::milliseconds)> sleep;
    // Told what is waited for, when it starts and whenever the reason changes.
    std::function<void(const std::string&)> report;
};

// Calls `generate` (GenerateDeviceId) until it returns a non-empty ID. Past the limit, or when the
// wait is ended early, the last failure is thrown again as "Cannot generate device ID: ..."; when
// the adapters were listed but none had an address, the empty ID is returned, so that an ID pinned
// in the configuration can still take its place.
std::string WaitForDeviceId(const std::function<std::string()>& generate, const DeviceIdWait& wait);

}  // namespace fenlo
