#pragma once

// The Windows helpers every Windows file of the agent shares: text conversion, handle ownership
// and the one access policy for what holds the agent's keys. Include winsock2.h before it where
// sockets are used.
#include <windows.h>

#include <string>

namespace Fenlo {
namespace Windows {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring Wide(const std::string& text);
std::string Utf8(const std::wstring& text);

// Owns one kernel handle; both null and INVALID_HANDLE_VALUE mean none.
class Handle {
public:
    explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE get() const { return handle_; }
    // For the calls that hand out a handle through a pointer.
    HANDLE* out() {
        reset();
        return &handle_;
    }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    void reset(HANDLE handle = nullptr);

private:
    HANDLE handle_;
};

// Owns one handle of the service manager or of a service.
class ServiceHandle {
public:
    explicit ServiceHandle(SC_HANDLE handle) : handle_(handle) {}
    ~ServiceHandle() {
        if (handle_ != nullptr) {
            ::CloseServiceHandle(handle_);
        }
    }
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
    SC_HANDLE get() const { return handle_; }

private:
    SC_HANDLE handle_;
};

// Owner-only: full control for the local system account (the service's) and the administrators,
// nothing inherited from the folder above (ProgramData lets every user read and create). The
// administrators own what is made with it. `container`: inherited by what is created inside.
PSECURITY_DESCRIPTOR OwnerOnlyDescriptor(bool container);
PACL OwnerOnlyAccessList(bool container);

// Puts the owner-only policy on an existing file or directory: the administrators as owner, the
// access list protected. A Windows error code, ERROR_SUCCESS when done.
DWORD RestrictToOwnerOnly(const std::wstring& path, bool container);

}  // namespace Windows
}  // namespace Fenlo
