/*
 * Rewrites a file only when its content differs or its access cannot be restricted, and logs a
 * lasting failure prominently just once. UpdateFile asks Holds first and calls the writer only if
 * needed. The writer runs before failingMutex is taken, as the lock guards only the shared set of
 * failed paths.
 */
#include "fileupdate.h"

#include <fstream>
#include <mutex>
#include <set>

#include "logger.h"

namespace Fenlo {
namespace {

std::mutex failingMutex;
// Paths whose last write failed.
std::set<std::string> failing;

bool Holds(const std::string& path, const std::string& content) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // Opening with `ate` puts the position at the end, so tellg gives the size and a file of
    // another length is not read.
    if (!in || in.tellg() != static_cast<std::streamoff>(content.size())) {
        return false;
    }
    in.seekg(0);
    std::string held(content.size(), '\0');
    in.read(&held[0], static_cast<std::streamsize>(held.size()));
    return in.gcount() == static_cast<std::streamsize>(held.size()) && held == content;
}

}  // namespace

FileUpdate UpdateFile(const std::string& path, const std::string& content, const std::string& failure,
                      const FileWriter& write) {
    if (Holds(path, content) && RestrictFileToOwner(path)) {
        return FileUpdate::Unchanged;
    }
    const Result<> written = write(path, content);
    std::lock_guard<std::mutex> lock(failingMutex);
    if (written) {
        if (failing.erase(path) != 0) {
            LogNotice(path + " could be written again");
        }
        return FileUpdate::Written;
    }
    const std::string text = written.error().empty() ? failure : failure + ": " + written.error();
    // insert reports true only for a path not yet in the set, which marks the first failure.
    if (failing.insert(path).second) {
        LogErr(text);
    } else {
        FENLO_LOG_DEBUG(text);
    }
    return FileUpdate::Failed;
}

}  // namespace Fenlo
