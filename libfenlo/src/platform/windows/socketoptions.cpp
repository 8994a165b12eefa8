#include <winsock2.h>

#include <cerrno>

#include "socketoptions.h"

namespace Fenlo {

bool SetTcpNoDelay(int socket) {
    const BOOL noDelay = TRUE;
    if (::setsockopt(static_cast<SOCKET>(socket), IPPROTO_TCP, TCP_NODELAY,
                     reinterpret_cast<const char*>(&noDelay), sizeof(noDelay)) != 0) {
        errno = ::WSAGetLastError();
        return false;
    }
    return true;
}

}  // namespace Fenlo
