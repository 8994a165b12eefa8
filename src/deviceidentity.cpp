#include "deviceidentity.h"

namespace fenlo {

// Shared by every platform's identity: the form the platform knows device IDs in.
std::string FormatMac(const std::vector<uint8_t>& mac) {
    static const char* const hex = "0123456789ABCDEF";
    std::string id;
    for (size_t i = 0; i < mac.size(); ++i) {
        if (i > 0) {
            id += ':';
        }
        id += hex[mac[i] >> 4];
        id += hex[mac[i] & 0x0F];
    }
    return id;
}

// Shared too: which adapter names the machine.
int ChooseIdentityAdapter(const std::vector<NetworkAdapter>& adapters) {
    const auto first = [&](const auto& accept) {
        int best = -1;
        for (size_t i = 0; i < adapters.size(); ++i) {
            const NetworkAdapter& a = adapters[i];
            if (a.mac.empty() || !accept(a)) {
                continue;
            }
            if (best < 0 || a.index < adapters[static_cast<size_t>(best)].index) {
                best = static_cast<int>(i);
            }
        }
        return best;
    };
    const auto hasAddress = [](const NetworkAdapter& a) {
        for (uint8_t byte : a.mac) {
            if (byte != 0) {
                return true;
            }
        }
        return false;
    };
    int chosen = first([&](const NetworkAdapter& a) {
        return hasAddress(a) && a.addressAssignType == 0 && a.backedByDevice;
    });
    if (chosen < 0) {
        chosen = first([&](const NetworkAdapter& a) { return hasAddress(a) && a.addressAssignType == 0; });
    }
    if (chosen < 0) {
        chosen = first(hasAddress);
    }
    return chosen;
}

}  // namespace fenlo
