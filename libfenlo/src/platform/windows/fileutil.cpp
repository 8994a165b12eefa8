#include "fileutil.h"

// clang-format off
#include <windows.h>
#include <aclapi.h>
// clang-format on

#include <algorithm>

#include "platform/windows/windowsutil.h"

namespace Fenlo {
namespace {

using Windows::Wide;

// A short wait in all: the saving thread holds its component's lock meanwhile.
constexpr int kReplaceAttempts = 5;
constexpr DWORD kReplaceRetryMs = 50;

std::string ErrorText(DWORD error) {
    return "Windows error " + std::to_string(error);
}

Failure Failed(const std::string& what, DWORD code) {
    return Fail(what + ": " + ErrorText(code));
}

// Writes the whole content into a fresh or truncated owner-only file; `flush` puts it on disk.
DWORD WriteOwnerOnly(const std::wstring& path, const std::string& content, bool flush) {
    const PSECURITY_DESCRIPTOR descriptor = Windows::OwnerOnlyDescriptor(false);
    if (descriptor == nullptr) {
        return ERROR_INVALID_SECURITY_DESCR;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE | WRITE_DAC, 0, &attributes, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return ::GetLastError();
    }
    // An existing file keeps its access list on CREATE_ALWAYS; it may hold secrets now.
    DWORD result = ::SetSecurityInfo(file, SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, Windows::OwnerOnlyAccessList(false), nullptr);
    size_t done = 0;
    while (result == ERROR_SUCCESS && done < content.size()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - done, 1u << 30));
        if (!::WriteFile(file, content.data() + done, chunk, &written, nullptr) || written == 0) {
            result = ::GetLastError() != ERROR_SUCCESS ? ::GetLastError() : ERROR_WRITE_FAULT;
        }
        done += written;
    }
    if (result == ERROR_SUCCESS && flush && !::FlushFileBuffers(file)) {
        result = ::GetLastError();
    }
    if (!::CloseHandle(file) && result == ERROR_SUCCESS) {
        result = ::GetLastError();
    }
    return result;
}

}  // namespace

bool WriteFileOwnerOnly(const std::string& path, const std::string& content) {
    return WriteOwnerOnly(Wide(path), content, false) == ERROR_SUCCESS;
}

Result<> ReplaceFileOwnerOnly(const std::string& path, const std::string& content) {
    const std::string tmp = path + ".tmp";
    const std::wstring wideTmp = Wide(tmp);
    const DWORD written = WriteOwnerOnly(wideTmp, content, true);
    if (written != ERROR_SUCCESS) {
        ::DeleteFileW(wideTmp.c_str());
        return Failed("cannot write " + tmp, written);
    }
    Result<> replaced = ReplaceWithFile(tmp, path);
    if (!replaced) {
        ::DeleteFileW(wideTmp.c_str());
    }
    return replaced;
}

Result<> ReplaceWithFile(const std::string& from, const std::string& to) {
    const std::wstring wideFrom = Wide(from);
    const std::wstring wideTo = Wide(to);
    DWORD code = ERROR_SUCCESS;
    for (int attempt = 0; attempt < kReplaceAttempts; ++attempt) {
        if (attempt != 0) {
            ::Sleep(kReplaceRetryMs);
        }
        // Write-through: the call returns once the rename is on disk, which a directory flush gives
        // on POSIX.
        if (::MoveFileExW(wideFrom.c_str(), wideTo.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return {};
        }
        code = ::GetLastError();
        // A file open without delete sharing (a scanner, an editor, a backup) refuses the move for
        // as long as it is open; a file being deleted refuses it with "access denied".
        if (code != ERROR_SHARING_VIOLATION && code != ERROR_ACCESS_DENIED && code != ERROR_LOCK_VIOLATION) {
            break;
        }
    }
    return Failed("cannot rename " + from + " to " + to, code);
}

bool RestrictFileToOwner(const std::string& path) {
    const std::wstring wide = Wide(path);
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return false;
    }
    return Windows::RestrictToOwnerOnly(wide, false) == ERROR_SUCCESS;
}

}  // namespace Fenlo
