#include "stunneloptions.h"

namespace Fenlo {

// The text-mode stunnel of Windows stays in front by itself and has no pid file.
std::string StunnelPlatformOptions() {
    return std::string();
}

}  // namespace Fenlo
