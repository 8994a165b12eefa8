#include <winsock2.h>
// winsock2.h first: windows.h alone brings the old winsock.h.
#include <windows.h>

#include <cerrno>

#include "socketoptions.h"

namespace Fenlo {
namespace {

bool SetOption(std::intptr_t socket, int level, int name) {
    const BOOL on = TRUE;
    if (::setsockopt(static_cast<SOCKET>(socket), level, name, reinterpret_cast<const char*>(&on),
                     sizeof(on)) != 0) {
        errno = ::WSAGetLastError();
        return false;
    }
    return true;
}

}  // namespace

bool SetTcpNoDelay(int socket) {
    return SetOption(socket, IPPROTO_TCP, TCP_NODELAY);
}

bool ClaimListenerAddress(std::intptr_t socket) {
    return SetOption(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE);
}

// Sockets are inheritable by default and every child is started with inheritance on, for its
// standard stream pipes.
bool KeepSocketFromChildren(std::intptr_t socket) {
    if (!::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(socket)), HANDLE_FLAG_INHERIT,
                                0)) {
        errno = static_cast<int>(::GetLastError());
        return false;
    }
    return true;
}

}  // namespace Fenlo
