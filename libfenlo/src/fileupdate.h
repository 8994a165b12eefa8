#pragma once

#include <functional>
#include <string>

#include "fileutil.h"

namespace Fenlo {

// Puts `content` into `path`, or says what failed.
using FileWriter = std::function<Result<>(const std::string& path, const std::string& content)>;

enum class FileUpdate { Unchanged, Written, Failed };

// Brings a file the agent rewrites again and again (broker certificates, profiles, records) to hold
// `content`. A file that holds exactly that already is not written, only kept owner-only: what
// reads it must not depend on free disk space. A failed write is logged at err as `failure` + ": " +
// the reason the first time for that path, then at debug until a write of it succeeds again (a
// notice), so a full disk is said once and not on every retry.
FileUpdate UpdateFile(const std::string& path, const std::string& content, const std::string& failure,
                      const FileWriter& write = ReplaceFileOwnerOnly);

}  // namespace Fenlo
