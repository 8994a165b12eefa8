#include "consolerights.h"

namespace FenloCtl {

// The agent admits the machine's administrators, and a prompt that was not elevated runs
// without the administrators' rights even for one of them.
std::string AccessDeniedHint() {
    return "The console needs an elevated prompt: open the command prompt with \"Run as administrator\" "
           "and run fenloctl there.";
}

}  // namespace FenloCtl
