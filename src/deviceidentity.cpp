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

}  // namespace fenlo
