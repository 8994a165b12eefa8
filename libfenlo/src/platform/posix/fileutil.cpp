/*
 * Writes files that only their owner may read, and tightens the mode of existing ones.
 * WriteFileOwnerOnly overwrites in place, while ReplaceFileOwnerOnly fills a sibling ".tmp" file,
 * syncs it and renames it over the target, so a failed write leaves the old content intact. The
 * helpers report through errno, which therefore has to survive until the message is built.
 */
#include "fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Fenlo {
namespace {

// write may take only part of the data or be interrupted by a signal, so it is repeated from where
// it stopped.
bool WriteAll(int fd, const std::string& content) {
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                // A write of zero bytes sets no errno; EIO gives the caller's message a cause.
                errno = EIO;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
std::string DirectoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

Failure Failed(const std::string& what) {
    return Fail(what + ": " + std::strerror(errno));
}

}  // namespace

bool WriteFileOwnerOnly(const std::string& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    // An existing file keeps its mode on open; it may hold secrets now.
    const bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, content);
    return ::close(fd) == 0 && ok;
}

Result<> ReplaceFileOwnerOnly(const std::string& path, const std::string& content) {
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return Failed("cannot create " + tmp);
    }
    bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, content) && ::fsync(fd) == 0;
    // close may change errno, so the value is saved before it.
    const int writeErrno = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        errno = writeErrno != 0 ? writeErrno : errno;
        // The message is built before the unlink, which could overwrite errno.
        Failure failure = Failed("cannot write " + tmp);
        ::unlink(tmp.c_str());
        return failure;
    }
    Result<> replaced = ReplaceWithFile(tmp, path);
    if (!replaced) {
        ::unlink(tmp.c_str());
        return replaced;
    }
    // The rename itself is durable only once the directory is.
    const int dir = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

Result<> ReplaceWithFile(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return Failed("cannot rename " + from + " to " + to);
    }
    return {};
}

bool RestrictFileToOwner(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
        return false;
    }
    // Mode 0400 has no group or other bits and is left alone; 0640 & 077 is 040, so it is set to
    // 0600.
    return (status.st_mode & 077) == 0 || ::chmod(path.c_str(), 0600) == 0;
}

}  // namespace Fenlo
