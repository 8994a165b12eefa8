#pragma once

// The file calls of the point storage: open, pread, pwrite, fsync, fstat and statvfs.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace Lodrin {
namespace StorageFile {

inline int Open(const char* path, int flags, int mode = 0) {
    return ::open(path, flags, mode);
}
inline ssize_t Pread(int fd, void* data, size_t size, off_t offset) {
    return ::pread(fd, data, size, offset);
}
inline ssize_t Pwrite(int fd, const void* data, size_t size, off_t offset) {
    return ::pwrite(fd, data, size, offset);
}
inline int Fsync(int fd) {
    return ::fsync(fd);
}
inline int Statvfs(const char* path, struct statvfs* result) {
    return ::statvfs(path, result);
}

}  // namespace StorageFile
}  // namespace Lodrin
