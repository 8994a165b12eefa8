/*
 * Derives the device name and ID on Linux. The name joins the distribution's name, the kernel
 * release and the firmware's vendor and product, read from small system files that may be missing.
 * The ID takes its adapters from getifaddrs, adds what sysfs knows of each, and leaves the choice
 * to ChooseIdentityAdapter. Unreadable files merely leave facts unknown, while a failing
 * getifaddrs throws.
 */
#include "deviceidentity.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>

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
    // The first file with a non-empty PRETTY_NAME wins; /etc comes first, so a local file
    // overrides the one under /usr/lib.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            if (line.compare(0, 12, "PRETTY_NAME=") != 0) {
                continue;
            }
            std::string value = Fenlo::Trim(line.substr(12));
            // Quotes go only as a matching pair; the size test keeps a lone quote character from
            // counting as both ends.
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
    const std::string release = ::uname(&names) == 0 ? names.release : "";
    return ComposeSystemDescription(OsPrettyName(), release, ReadFirstLine("/sys/class/dmi/id/sys_vendor"),
                                    ReadFirstLine("/sys/class/dmi/id/product_name"), "Linux");
}

}  // namespace

std::string GenerateDeviceName() {
    try {
        return SystemDescription() + " " + "Fenlo for Linux" + "/" + "1.0.4";
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Cannot generate device name: ") + e.what());
    }
}

namespace {

// Sysfs may describe another network namespace than ours (it is not remounted by a plain
// unshare), so its facts count only when it shows the same interface index and address.
void ReadSysfsFacts(NetworkAdapter& adapter) {
    const std::string base = "/sys/class/net/" + adapter.name + "/";
    // A "/" in the name would lead to another path. A missing ifindex file reads as empty, which
    // never equals a number, so the adapter keeps its defaults.
    if (adapter.name.empty() || adapter.name.find('/') != std::string::npos ||
        ReadFirstLine(base + "ifindex") != std::to_string(adapter.index)) {
        return;
    }
    // Sysfs writes lower-case hex and FormatMac upper-case, so the case is levelled before
    // comparing.
    std::string address = ReadFirstLine(base + "address");
    for (char& c : address) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (address != FormatMac(adapter.mac)) {
        return;
    }
    // Anything but a single digit leaves the type at -1, and the adapter can then be chosen only
    // in the last pass of ChooseIdentityAdapter.
    const std::string type = ReadFirstLine(base + "addr_assign_type");
    if (type.size() == 1 && type[0] >= '0' && type[0] <= '9') {
        adapter.addressAssignType = type[0] - '0';
    }
    struct stat info {};
    // The "device" entry exists only for an interface with a parent device; bridges, tunnels and
    // the like have none.
    adapter.backedByDevice = ::stat((base + "device").c_str(), &info) == 0;
}

}  // namespace

std::string GenerateDeviceId() {
    // Adapters are asked of the kernel rather than listed from sysfs, which shows the host's
    // interfaces when the agent runs in a network namespace of its own.
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        // Saved at once, because building the message may change errno.
        const int error = errno;
        throw std::runtime_error(std::string("Cannot generate device ID: getifaddrs() failed: ") +
                                 std::strerror(error) + " (" + std::to_string(error) + ")");
    }
    std::vector<NetworkAdapter> adapters;
    for (const struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        // AF_PACKET entries are the ones that carry the hardware address; the same interface is
        // listed again for its IP addresses. An entry may also have no address at all.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET ||
            (it->ifa_flags & IFF_LOOPBACK)) {
            continue;
        }
        const auto* link = reinterpret_cast<const struct sockaddr_ll*>(it->ifa_addr);
        NetworkAdapter adapter;
        adapter.name = it->ifa_name != nullptr ? it->ifa_name : "";
        adapter.index = link->sll_ifindex;
        // The length is capped at the array's 8 bytes, as some link types report longer addresses
        // (InfiniBand has 20). The bytes and the name are copied, so they outlive the list freed
        // below.
        adapter.mac.assign(link->sll_addr,
                           link->sll_addr + std::min<size_t>(link->sll_halen, sizeof(link->sll_addr)));
        adapters.push_back(std::move(adapter));
    }
    ::freeifaddrs(list);
    for (NetworkAdapter& adapter : adapters) {
        ReadSysfsFacts(adapter);
    }
    const int chosen = ChooseIdentityAdapter(adapters);
    // No usable adapter gives an empty ID, not an exception; WaitForDeviceId treats the two
    // differently.
    return chosen < 0 ? std::string() : FormatMac(adapters[static_cast<size_t>(chosen)].mac);
}

}  // namespace fenlo
