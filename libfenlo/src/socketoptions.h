#pragma once

#include <cstdint>

// Socket options set on sockets a library opened (platform/<name>/socketoptions.cpp). Sockets are
// passed as the native handle (a descriptor on POSIX, a SOCKET on Windows).
namespace Fenlo {

// Sends small writes at once; false with errno set when the option cannot be set.
bool SetTcpNoDelay(int socket);

// Claims a listener's address for this process; set between open and bind. POSIX: address reuse,
// so that a restarted agent binds while the connections it closed linger in TIME_WAIT (a second
// listener is still refused). Windows: exclusive use, because address reuse there would let
// another program bind the same port under the running listener. False with errno set (Windows:
// the socket error) when the option cannot be set.
bool ClaimListenerAddress(std::intptr_t socket);

// Keeps the socket out of every child process (OpenVPN, stunnel, pull applications): a child
// holding a console, push or broker socket would keep it open after the agent closed it. False
// with errno set (Windows: the system error) when it cannot be done.
bool KeepSocketFromChildren(std::intptr_t socket);

}  // namespace Fenlo
