#pragma once

#include <string>

// What stunnel needs told on one platform and not the other (platform/<name>/stunneloptions.cpp).
namespace Fenlo {

// Global lines of stunnel's configuration, each ending in a line break; empty where none are needed.
std::string StunnelPlatformOptions();

}  // namespace Fenlo
