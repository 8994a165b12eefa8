// Order matters: winsock2.h before windows.h, and both before iphlpapi.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <stdexcept>
#include <vector>

#include "deviceidentity.h"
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

std::string ToUtf8(const std::wstring& text) {
    if (text.empty()) {
        return std::string();
    }
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    if (size <= 0) {
        throw std::runtime_error("WideCharToMultiByte() failed");
    }
    std::string result(static_cast<size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &result[0], size, nullptr,
                          nullptr);
    return result;
}

std::wstring FromUtf8(const std::string& text) {
    if (text.empty()) {
        return std::wstring();
    }
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) {
        throw std::runtime_error("MultiByteToWideChar() failed");
    }
    std::wstring result(static_cast<size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &result[0], size);
    return result;
}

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
    return ToUtf8(std::wstring(data.data(), length));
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

// The first adapter of the system's list that has a hardware address, as installed agents have
// always identified themselves (Windows lists its physical adapters first). Adapters without one,
// such as the software loopback that Wine lists first, are passed over; with none left the ID is
// empty and the daemon refuses to start. An operator who needs another ID pins it with
// cirrane.fenlo.host.device_id.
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
        std::vector<NetworkAdapter> listed;
        for (const IP_ADAPTER_ADDRESSES* adapter = adapters; adapter != nullptr; adapter = adapter->Next) {
            NetworkAdapter entry;
            entry.index = static_cast<int>(listed.size());
            const ULONG length = adapter->PhysicalAddressLength < MAX_ADAPTER_ADDRESS_LENGTH
                                     ? adapter->PhysicalAddressLength
                                     : MAX_ADAPTER_ADDRESS_LENGTH;
            entry.mac.assign(adapter->PhysicalAddress, adapter->PhysicalAddress + length);
            listed.push_back(std::move(entry));
        }
        // Windows tells nothing of permanence here: the rule falls to the first with an address.
        const int chosen = ChooseIdentityAdapter(listed);
        return chosen < 0 ? std::string() : FormatMac(listed[static_cast<size_t>(chosen)].mac);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Cannot generate device ID: ") + e.what());
    }
}

}  // namespace fenlo
