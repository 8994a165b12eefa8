/*
 * Sets single options on an open socket and reports whether the system accepted them.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "socketoptions.h"

namespace Fenlo {

bool SetTcpNoDelay(int socket) {
    const int noDelay = 1;
    return ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay)) == 0;
}

// Affects a later bind, which may then take an address with old connections still in TIME_WAIT.
bool ClaimListenerAddress(std::intptr_t socket) {
    const int reuse = 1;
    return ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) == 0;
}

bool KeepSocketFromChildren(std::intptr_t socket) {
    const int fd = static_cast<int>(socket);
    // The current flags are read first so that the others are kept.
    const int flags = ::fcntl(fd, F_GETFD);
    return flags != -1 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace Fenlo
