/*
 * Converts text between UTF-8 and UTF-16, closes owned handles and supplies the owner-only access
 * policy. The policy is parsed once from SDDL text and shared: callers either create objects with
 * its descriptor or put its access list on existing ones through RestrictToOwnerOnly.
 */
#include "platform/windows/windowsutil.h"

// windows.h first: the others need its types.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

namespace Fenlo {
namespace Windows {

std::wstring Wide(const std::string& text) {
    if (text.empty()) {
        return std::wstring();
    }
    // The first call only measures. With an explicit length no terminator is counted, so the
    // string gets exactly the converted size; a failed conversion gives an empty string.
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) {
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], size);
    }
    return wide;
}

std::string Utf8(const std::wstring& text) {
    if (text.empty()) {
        return std::string();
    }
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string narrow(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &narrow[0], size,
                              nullptr, nullptr);
    }
    return narrow;
}

// Closes the held handle before taking the new one, so the argument must not be the handle already
// held.
void Handle::reset(HANDLE handle) {
    if (valid()) {
        ::CloseHandle(handle_);
    }
    handle_ = handle;
}

namespace {

// `dacl` points into the memory of `descriptor`, so freeing the descriptor ends both. Text that
// cannot be parsed leaves both null.
struct Policy {
    explicit Policy(const wchar_t* sddl) {
        if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor,
                                                                   nullptr)) {
            BOOL present = FALSE;
            BOOL defaulted = FALSE;
            if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present) {
                dacl = nullptr;
            }
        }
    }
    ~Policy() {
        if (descriptor != nullptr) {
            ::LocalFree(descriptor);
        }
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
};

// The statics are built on the first call, under the language's own locking, and keep the pointers
// handed out valid until the program exits. OICI in the directory text passes the entries on to
// files and folders created inside.
const Policy& PolicyFor(bool container) {
    static const Policy directory(L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    static const Policy file(L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)");
    return container ? directory : file;
}

}  // namespace

PSECURITY_DESCRIPTOR OwnerOnlyDescriptor(bool container) {
    // A descriptor without an access list would grant everyone access, so it is withheld.
    return PolicyFor(container).dacl != nullptr ? PolicyFor(container).descriptor : nullptr;
}

PACL OwnerOnlyAccessList(bool container) {
    return PolicyFor(container).dacl;
}

DWORD RestrictToOwnerOnly(const std::wstring& path, bool container) {
    const PACL dacl = OwnerOnlyAccessList(container);
    // Setting a null access list would open the file to everyone, so this must stop before the
    // call below.
    if (dacl == nullptr) {
        return ERROR_INVALID_SECURITY_DESCR;
    }
    unsigned char administrators[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof(administrators);
    if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size)) {
        return ::GetLastError();
    }
    // The API takes a non-const name, hence the writable copy.
    std::wstring name = path;
    return ::SetNamedSecurityInfoW(
        &name[0], SE_FILE_OBJECT,
        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
        administrators, nullptr, dacl, nullptr);
}

}  // namespace Windows
}  // namespace Fenlo
