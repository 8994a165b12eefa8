/*
 * Carries out the storage's file calls through Win32 while keeping the POSIX contract: a result of
 * -1 means failure, with the reason in errno. Paths come in as UTF-8 and are widened before each
 * call that takes one. Open gives a C runtime descriptor for files and directories alike, and the
 * read, write and flush calls turn it back into the native handle it wraps. Reads and writes share
 * one routine, and failed Win32 calls share one translation of error codes.
 */
#include "storagefile.h"

#include <windows.h>

#include <cerrno>
#include <string>

namespace Lodrin {
namespace StorageFile {
namespace {

std::wstring Wide(const char* text) {
    // The length -1 makes the count include the terminating null: "ab" gives 3, and the resize
    // below cuts that back to 2. A failed conversion gives an empty string.
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring wide(size > 0 ? static_cast<size_t>(size) : 1, L'\0');
    if (size > 0) {
        ::MultiByteToWideChar(CP_UTF8, 0, text, -1, &wide[0], size);
    }
    wide.resize(wide.size() - 1);
    return wide;
}

void SetErrno(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            errno = ENOENT;
            break;
        case ERROR_ACCESS_DENIED:
            errno = EACCES;
            break;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            errno = ENOSPC;
            break;
        case ERROR_HANDLE_EOF:
            errno = 0;
            break;
        // Codes without a case of their own, such as a sharing violation, reach the caller as EIO.
        default:
            errno = EIO;
    }
}

HANDLE Native(int fd) {
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

// Reads or writes at an offset without moving the descriptor's position, like pread and pwrite.
ssize_t Transfer(int fd, void* data, size_t size, off_t offset, bool write) {
    const HANDLE handle = Native(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    OVERLAPPED at{};
    // OVERLAPPED takes the position as two 32-bit halves. The widening comes before the shift
    // because shifting a 32-bit off_t by 32 would be undefined.
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    DWORD done = 0;
    // One call moves at most 1 GiB, so the count fits a DWORD. A request for 3 GiB returns
    // 1073741824 at most, and the caller has to continue from there.
    const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    const BOOL ok =
        write ? ::WriteFile(handle, data, chunk, &done, &at) : ::ReadFile(handle, data, chunk, &done, &at);
    if (!ok) {
        const DWORD error = ::GetLastError();
        // With a position given, ReadFile reports a start at or past the end as an error, where
        // pread returns zero bytes.
        if (!write && error == ERROR_HANDLE_EOF) {
            return 0;
        }
        SetErrno(error);
        return -1;
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

int Open(const char* path, int flags, int mode) {
    if ((flags & O_DIRECTORY) == 0) {
        return ::_wopen(Wide(path).c_str(), flags, mode != 0 ? (_S_IREAD | _S_IWRITE) : 0);
    }
    // Directories open through the backup semantics only; the descriptor serves the flush, which
    // MoveFileEx's write-through already made needless.
    const HANDLE handle = ::CreateFileW(Wide(path).c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        SetErrno(::GetLastError());
        return -1;
    }
    // From here a valid descriptor owns the handle, and closing the descriptor closes both. If
    // none could be made, the handle is still ours to close.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY);
    if (fd < 0) {
        ::CloseHandle(handle);
    }
    return fd;
}

ssize_t Pread(int fd, void* data, size_t size, off_t offset) {
    return Transfer(fd, data, size, offset, false);
}

ssize_t Pwrite(int fd, const void* data, size_t size, off_t offset) {
    return Transfer(fd, const_cast<void*>(data), size, offset, true);
}

int Fsync(int fd) {
    const HANDLE handle = Native(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // A directory cannot be flushed on Windows, nor needs to be.
    if (::GetFileInformationByHandle(handle, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return 0;
    }
    if (!::FlushFileBuffers(handle)) {
        SetErrno(::GetLastError());
        return -1;
    }
    return 0;
}

int Statvfs(const char* path, struct statvfs* result) {
    ULARGE_INTEGER available{};
    ULARGE_INTEGER total{};
    if (!::GetDiskFreeSpaceExW(Wide(path).c_str(), &available, &total, nullptr)) {
        SetErrno(::GetLastError());
        return -1;
    }
    // Counts are in bytes, hence the block size of 1: f_bavail times f_frsize still gives the free
    // bytes.
    result->f_bavail = available.QuadPart;
    result->f_blocks = total.QuadPart;
    result->f_frsize = 1;
    return 0;
}

}  // namespace StorageFile
}  // namespace Lodrin
