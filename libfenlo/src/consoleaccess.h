#pragma once

#include <cstdint>
#include <string>

#include "result.h"

namespace Fenlo {

// Who may use the local console. Any local process can open a TCP connection to 127.0.0.1, so the
// agent asks the kernel which user owns the client's socket and admits only root, the agent's own
// user and the members of one configured group. On Windows it asks the TCP table for the process
// that owns the client's socket and admits only the agent's own account, the local system account
// and the administrators (no group is configured there).
class ConsoleAccess {
public:
    // `allowedGroup`: a group name or number; empty for none.
    explicit ConsoleAccess(std::string allowedGroup = std::string());

    // Whether the connection from the client's end to the console's end may be served; the error
    // says why not. IPv4 addresses and ports in host byte order.
    Result<> CheckTcpPeer(uint32_t clientAddress, uint16_t clientPort, uint32_t serverAddress,
                          uint16_t serverPort) const;

    // The rule alone, for a known owner (a user ID; on Windows a process ID).
    Result<> CheckUser(uint32_t uid) const;

private:
    std::string allowedGroup_;
};

// The owner of the IPv4 TCP socket with that local and remote end, asked of the kernel's socket
// diagnostics (on Windows: the owning process from the TCP table), or why it cannot be told.
Result<uint32_t> FindTcpSocketOwner(uint32_t localAddress, uint16_t localPort, uint32_t remoteAddress,
                                    uint16_t remotePort);

// Linux only: the owner of that socket in the text of /proc/net/tcp or /proc/net/tcp6 (there as an
// IPv4-mapped address), which FindTcpSocketOwner reads when the kernel has no socket diagnostics
// for TCP. False when no line has that local and remote end.
bool FindTcpOwnerInTable(const std::string& table, uint32_t localAddress, uint16_t localPort,
                         uint32_t remoteAddress, uint16_t remotePort, uint32_t& uid);

}  // namespace Fenlo
