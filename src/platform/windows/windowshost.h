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

// Ends a wait of the preparation (for the network adapters) early; the service's stop calls it.
void CancelPreparation();

}  // namespace fenlo
