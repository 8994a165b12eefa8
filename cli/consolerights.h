#pragma once

#include <string>

namespace FenloCtl {

// What fenloctl adds below the agent's "414 Access denied" (platform/<name>/consolerights.cpp):
// on Windows, that the console takes an elevated prompt; nothing on POSIX, where the agent's
// account, root and the allowed group are admitted.
std::string AccessDeniedHint();

}  // namespace FenloCtl
