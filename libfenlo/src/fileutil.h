#pragma once

#include <string>

namespace Fenlo {

// Writes (truncating) a file readable by the agent's own account only; false on any failure.
bool WriteFileOwnerOnly(const std::string& path, const std::string& content);

}  // namespace Fenlo
