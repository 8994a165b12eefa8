#include "stunneloptions.h"

namespace Fenlo {

// stunnel must be told to stay in front, and its log then goes to the pipe we read. No pid file:
// the agent holds the process handle.
std::string StunnelPlatformOptions() {
    return "foreground = yes\n"
           "pid =\n";
}

}  // namespace Fenlo
