#pragma once

#include <string>

#include "result.h"

namespace Fenlo {

// Writes (truncating) a file readable by the agent's own account only; false on any failure.
bool WriteFileOwnerOnly(const std::string& path, const std::string& content);

// Replaces `path` with `content` so that a crash or a failed write at any moment leaves either the
// old file or the new one, never a mix: owner-only `path` + ".tmp", flushed to disk, renamed over
// `path`, directory flushed. On failure the old file is untouched, the temporary file removed, and
// the error says what failed.
Result<> ReplaceFileOwnerOnly(const std::string& path, const std::string& content);

// Moves the file `from` over `to` in one step, replacing `to` when it exists: a reader sees the
// old file or the new one. Every save through a temporary file ends here, as the C library's
// rename does not replace an existing file on Windows. Windows: write-through, and retried for a
// moment while another program (a virus scanner, a backup) has either file open. On failure the
// error says what failed.
Result<> ReplaceWithFile(const std::string& from, const std::string& to);

// Makes an existing file of the agent's own account readable by that account only, without
// writing it; false when the file is missing, another account's, or cannot be changed.
bool RestrictFileToOwner(const std::string& path);

}  // namespace Fenlo
