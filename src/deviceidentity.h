#pragma once

#include <string>

namespace fenlo {

// "<system description> Fenlo for <platform>/1.0.4"; throws std::runtime_error
// "Cannot generate device name: ..." when the machine cannot be described.
std::string GenerateDeviceName();

// MAC address of the machine's first network adapter as upper-case hex pairs joined by ":",
// empty when that adapter has none; throws std::runtime_error "Cannot generate device ID: ...".
std::string GenerateDeviceId();

}  // namespace fenlo
