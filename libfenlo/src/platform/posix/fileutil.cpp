#include "fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Fenlo {
namespace {

bool WriteAll(int fd, const std::string& content) {
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string DirectoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool Failed(std::string* error, const std::string& what) {
    if (error != nullptr) {
        *error = what + ": " + std::strerror(errno);
    }
    return false;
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

bool ReplaceFileOwnerOnly(const std::string& path, const std::string& content, std::string* error) {
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return Failed(error, "cannot create " + tmp);
    }
    bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, content) && ::fsync(fd) == 0;
    const int writeErrno = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        errno = writeErrno != 0 ? writeErrno : errno;
        const bool reported = Failed(error, "cannot write " + tmp);
        ::unlink(tmp.c_str());
        return reported;
    }
    if (!ReplaceWithFile(tmp, path, error)) {
        ::unlink(tmp.c_str());
        return false;
    }
    // The rename itself is durable only once the directory is.
    const int dir = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

bool ReplaceWithFile(const std::string& from, const std::string& to, std::string* error) {
    return ::rename(from.c_str(), to.c_str()) == 0 || Failed(error, "cannot rename " + from + " to " + to);
}

bool RestrictFileToOwner(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
        return false;
    }
    return (status.st_mode & 077) == 0 || ::chmod(path.c_str(), 0600) == 0;
}

}  // namespace Fenlo
