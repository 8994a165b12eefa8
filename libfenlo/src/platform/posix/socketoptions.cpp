#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "socketoptions.h"

namespace Fenlo {

bool SetTcpNoDelay(int socket) {
    const int noDelay = 1;
    return ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay)) == 0;
}

}  // namespace Fenlo
