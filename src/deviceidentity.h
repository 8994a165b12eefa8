#pragma once

#include <cstdint>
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

// "00:1A:2B:3C:4D:5E".
std::string FormatMac(const std::vector<uint8_t>& mac);

}  // namespace fenlo
