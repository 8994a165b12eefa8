#pragma once

// The file calls of the point storage, on the C runtime's descriptors.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>

// Binary and not inherited by child processes; every open of the storage names it.
#ifndef O_CLOEXEC
#define O_CLOEXEC (_O_BINARY | _O_NOINHERIT)
#endif
// Opens a handle on the directory itself, so that it can be flushed like a file.
#ifndef O_DIRECTORY
#define O_DIRECTORY 0x40000000
#endif
#ifndef ENODATA
#define ENODATA 120
#endif

struct statvfs {
    unsigned long long f_bavail = 0;  // blocks free for the caller
    unsigned long long f_blocks = 0;  // blocks of the file system
    unsigned long long f_frsize = 0;  // bytes per block
};

namespace Lodrin {
namespace StorageFile {

int Open(const char* path, int flags, int mode = 0);
ssize_t Pread(int fd, void* data, size_t size, off_t offset);
ssize_t Pwrite(int fd, const void* data, size_t size, off_t offset);
int Fsync(int fd);
int Statvfs(const char* path, struct statvfs* result);

}  // namespace StorageFile
}  // namespace Lodrin
