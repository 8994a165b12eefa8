#pragma once

#include <string>

namespace fenlo {

// The predefined registry keys a value can be read under; the agent reads only the local machine.
enum class RegistryRoot {
    ClassesRoot,
    CurrentConfig,
    CurrentUser,
    LocalMachine,
    PerformanceData,
    PerformanceNlsText,
    PerformanceText,
    Users,
};

// A string value as UTF-8; throws std::runtime_error when it cannot be read.
std::string ReadRegistryString(RegistryRoot root, const std::wstring& keyPath, const std::wstring& valueName);

// Windows product name and build, then the firmware's manufacturer and product when both are known.
std::string GetSystemDescription();

// UTF-16 to UTF-8 and back, as the Windows API converts them.
std::string ToUtf8(const std::wstring& text);
std::wstring FromUtf8(const std::string& text);

// The message of the last failed preparation step, for the service's event log: a service has no
// console to read the error stream from.
std::string LastHostFailure();

// Ends a wait of the preparation (for the network adapters) early; the service's stop calls it.
void CancelPreparation();

}  // namespace fenlo
