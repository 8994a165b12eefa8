#include "deviceidentity.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "stringhelpers.h"

namespace fenlo {
namespace {

std::string ReadFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return std::string();
    }
    return Fenlo::Trim(line);
}

std::string OsPrettyName() {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            if (line.compare(0, 12, "PRETTY_NAME=") != 0) {
                continue;
            }
            std::string value = Fenlo::Trim(line.substr(12));
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front()) {
                value = value.substr(1, value.size() - 2);
            }
            if (!value.empty()) {
                return value;
            }
        }
    }
    return "Linux";
}

// OS name and kernel release, then the firmware's vendor and product when both are readable.
std::string SystemDescription() {
    struct utsname names {};
    const std::string release = ::uname(&names) == 0 ? names.release : "?";
    std::string description = OsPrettyName() + "/" + release;
    const std::string vendor = ReadFirstLine("/sys/class/dmi/id/sys_vendor");
    const std::string product = ReadFirstLine("/sys/class/dmi/id/product_name");
    if (!vendor.empty() && !product.empty()) {
        description += " " + vendor + "/" + product;
    }
    return description;
}

}  // namespace

std::string GenerateDeviceName() {
    try {
        return SystemDescription() + " " + "Fenlo for Linux" + "/" + "1.0.4";
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Cannot generate device name: ") + e.what());
    }
}

std::string GenerateDeviceId() {
    // Asked of the kernel rather than read from sysfs, which shows the host's interfaces
    // when the agent runs in a network namespace of its own.
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        const int error = errno;
        throw std::runtime_error(std::string("Cannot generate device ID: getifaddrs() failed: ") +
                                 std::strerror(error) + " (" + std::to_string(error) + ")");
    }
    const struct sockaddr_ll* first = nullptr;
    for (const struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET ||
            (it->ifa_flags & IFF_LOOPBACK)) {
            continue;
        }
        const auto* link = reinterpret_cast<const struct sockaddr_ll*>(it->ifa_addr);
        if (first == nullptr || link->sll_ifindex < first->sll_ifindex) {
            first = link;
        }
    }
    std::string id;
    if (first != nullptr) {
        static const char* const hex = "0123456789ABCDEF";
        for (unsigned i = 0; i < first->sll_halen && i < sizeof(first->sll_addr); ++i) {
            if (i > 0) {
                id += ':';
            }
            id += hex[first->sll_addr[i] >> 4];
            id += hex[first->sll_addr[i] & 0x0F];
        }
    }
    ::freeifaddrs(list);
    return id;
}

}  // namespace fenlo
