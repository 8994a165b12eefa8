// Order matters: winsock2.h before windows.h, and both before iphlpapi.h; the interface table
// (netioapi.h, through iphlpapi.h) needs ws2tcpip.h first.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <stdexcept>
#include <vector>

#include "deviceidentity.h"
#include "platform/windows/windowsutil.h"
#include "windowshost.h"

namespace fenlo {

namespace {

HKEY PredefinedKey(RegistryRoot root) {
    switch (root) {
        case RegistryRoot::ClassesRoot:
            return HKEY_CLASSES_ROOT;
        case RegistryRoot::CurrentConfig:
            return HKEY_CURRENT_CONFIG;
        case RegistryRoot::CurrentUser:
            return HKEY_CURRENT_USER;
        case RegistryRoot::LocalMachine:
            return HKEY_LOCAL_MACHINE;
        case RegistryRoot::PerformanceData:
            return HKEY_PERFORMANCE_DATA;
        case RegistryRoot::PerformanceNlsText:
            return HKEY_PERFORMANCE_NLSTEXT;
        case RegistryRoot::PerformanceText:
            return HKEY_PERFORMANCE_TEXT;
        case RegistryRoot::Users:
            return HKEY_USERS;
    }
    return HKEY_LOCAL_MACHINE;
}

// Empty when the value cannot be read.
std::string ReadOrEmpty(const std::wstring& key, const std::wstring& value) {
    try {
        return ReadRegistryString(RegistryRoot::LocalMachine, key, value);
    } catch (const std::exception&) {
        return std::string();
    }
}

}  // namespace

std::string ReadRegistryString(RegistryRoot root, const std::wstring& keyPath,
                               const std::wstring& valueName) {
    DWORD bytes = 0;
    if (::RegGetValueW(PredefinedKey(root), keyPath.c_str(), valueName.c_str(), RRF_RT_REG_SZ, nullptr,
                       nullptr, &bytes) != ERROR_SUCCESS) {
        throw std::runtime_error("RegGetValue() failed: cannot get size of registry value.");
    }
    std::vector<wchar_t> data(bytes / sizeof(wchar_t) + 1, L'\0');
    if (::RegGetValueW(PredefinedKey(root), keyPath.c_str(), valueName.c_str(), RRF_RT_REG_SZ, nullptr,
                       data.data(), &bytes) != ERROR_SUCCESS) {
        throw std::runtime_error("RegGetValue() failed: cannot get registry value.");
    }
    // The size counts the terminating zero, which the text does not keep.
    size_t length = bytes / sizeof(wchar_t);
    while (length > 0 && data[length - 1] == L'\0') {
        --length;
    }
    return Fenlo::Windows::Utf8(std::wstring(data.data(), length));
}

std::string GetSystemDescription() {
    const std::wstring version = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    const std::wstring bios = L"HARDWARE\\DESCRIPTION\\System\\BIOS";
    // Values that exist but are empty (Wine's firmware ones) count as unreadable.
    return ComposeSystemDescription(
        ReadOrEmpty(version, L"ProductName"), ReadOrEmpty(version, L"CurrentBuildNumber"),
        ReadOrEmpty(bios, L"SystemManufacturer"), ReadOrEmpty(bios, L"SystemProductName"), "Windows");
}

std::string GenerateDeviceName() {
    try {
        return GetSystemDescription() + " " + "Fenlo for Windows" + "/" + "1.0.4";
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Cannot generate device name: ") + e.what());
    }
}

// The permanent address of the first adapter a hardware device backs, in the system's list
// order; without one, the first adapter of that list that has a hardware address, as installed
// agents have always identified themselves. Adapters without one, such as the software loopback
// that Wine lists first, are passed over; with none left the ID is empty and the daemon refuses to
// start. An operator who needs another ID pins it with cirrane.fenlo.host.device_id.
std::string GenerateDeviceId() {
    try {
        ULONG size = 0;
        if (::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_PREFIX, nullptr, nullptr, &size) !=
            ERROR_BUFFER_OVERFLOW) {
            throw std::runtime_error("GetAdaptersAddresses() failed: cannot get size of adapter address.");
        }
        // A vector releases the buffer on every path.
        std::vector<unsigned char> buffer(size);
        auto* adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
        if (::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_PREFIX, nullptr, adapters, &size) !=
            NO_ERROR) {
            throw std::runtime_error("GetAdaptersAddresses() failed: cannot get adapter address.");
        }
        if (size == 0) {
            return std::string();
        }
        std::vector<ListedAdapter> listed;
        for (const IP_ADAPTER_ADDRESSES* adapter = adapters; adapter != nullptr; adapter = adapter->Next) {
            ListedAdapter entry;
            const ULONG length = adapter->PhysicalAddressLength < MAX_ADAPTER_ADDRESS_LENGTH
                                     ? adapter->PhysicalAddressLength
                                     : MAX_ADAPTER_ADDRESS_LENGTH;
            entry.address.assign(adapter->PhysicalAddress, adapter->PhysicalAddress + length);
            // An adapter the interface table does not answer for counts as virtual.
            MIB_IF_ROW2 row{};
            row.InterfaceLuid = adapter->Luid;
            if (::GetIfEntry2(&row) == NO_ERROR) {
                entry.hardwareInterface = row.InterfaceAndOperStatusFlags.HardwareInterface != FALSE;
                const ULONG permanent = row.PhysicalAddressLength < IF_MAX_PHYS_ADDRESS_LENGTH
                                            ? row.PhysicalAddressLength
                                            : IF_MAX_PHYS_ADDRESS_LENGTH;
                entry.permanentAddress.assign(row.PermanentPhysicalAddress,
                                              row.PermanentPhysicalAddress + permanent);
            }
            listed.push_back(std::move(entry));
        }
        return DeviceIdFromListedAdapters(listed);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Cannot generate device ID: ") + e.what());
    }
}

}  // namespace fenlo
