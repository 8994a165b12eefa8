/*
 * Decides whether a local process may use the console, judging it by the account in its token.
 * CheckTcpPeer finds the process that owns the client's end of a connection in the system's TCP
 * table and passes its id to CheckUser. The number carried between them is a process id here, not
 * a user id. The agent itself, its own account, the local system and elevated administrators pass;
 * whatever cannot be determined is refused.
 */
#include "consoleaccess.h"

// winsock2.h before windows.h, and both before the IP helper.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <vector>

#include "platform/windows/windowsutil.h"

namespace Fenlo {
namespace {

using Windows::Handle;

// The first call only reports the needed size, the second fills the buffer. An empty result means
// the user could not be read.
std::vector<unsigned char> TokenUserOf(HANDLE token) {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        buffer.clear();
    }
    return buffer;
}

// The SID lies inside the buffer, so it is valid only while that vector lives unchanged. The
// vector must not be empty.
PSID SidOf(std::vector<unsigned char>& user) {
    return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
}

// Whether the token acts for the administrators (an elevated one: a filtered token holds the
// group for denial only).
bool IsAdministrator(HANDLE token) {
    Handle identification;
    // CheckTokenMembership needs an impersonation token, while a process has a primary one. The
    // identification level is enough for a check, and the copy is why CheckUser asks for
    // TOKEN_DUPLICATE.
    if (!::DuplicateToken(token, SecurityIdentification, identification.out())) {
        return false;
    }
    unsigned char sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof(sid);
    BOOL member = FALSE;
    return ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size) &&
           ::CheckTokenMembership(identification.get(), sid, &member) && member;
}

}  // namespace

ConsoleAccess::ConsoleAccess(std::string allowedGroup) : allowedGroup_(std::move(allowedGroup)) {}

// The checks go from cheap to costly. The agent's own id needs no token, the account is then
// compared with the agent's and the local system's, and the administrators' group comes last.
Result<> ConsoleAccess::CheckUser(uint32_t pid) const {
    if (pid == ::GetCurrentProcessId()) {
        return {};
    }
    const std::string refused = "process " + std::to_string(pid) + " may not use the console";
    Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    Handle token;
    if (!process.valid() || !::OpenProcessToken(process.get(), TOKEN_QUERY | TOKEN_DUPLICATE, token.out())) {
        // A process the agent may not even look at is not the agent's peer.
        return Fail(refused + " (its account cannot be told)");
    }
    std::vector<unsigned char> user = TokenUserOf(token.get());
    Handle own;
    std::vector<unsigned char> ownUser;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, own.out())) {
        ownUser = TokenUserOf(own.get());
    }
    // An unreadable user skips only the account comparisons, since SidOf needs a filled buffer;
    // the group check below still applies.
    if (!user.empty()) {
        if (!ownUser.empty() && ::EqualSid(SidOf(user), SidOf(ownUser))) {
            return {};
        }
        if (::IsWellKnownSid(SidOf(user), WinLocalSystemSid)) {
            return {};
        }
    }
    if (IsAdministrator(token.get())) {
        return {};
    }
    return Fail(refused);
}

Result<> ConsoleAccess::CheckTcpPeer(uint32_t clientAddress, uint16_t clientPort, uint32_t serverAddress,
                                     uint16_t serverPort) const {
    // The client's end is given as the local one, so the row found belongs to the client's process
    // and not to the server's.
    const Result<uint32_t> pid = FindTcpSocketOwner(clientAddress, clientPort, serverAddress, serverPort);
    if (!pid) {
        // Unknown owner: refused, never let through.
        return Fail("the client's user cannot be told (" + pid.error() + ")");
    }
    return CheckUser(pid.value());
}

Result<uint32_t> FindTcpSocketOwner(uint32_t localAddress, uint16_t localPort, uint32_t remoteAddress,
                                    uint16_t remotePort) {
    std::vector<unsigned char> buffer;
    DWORD size = 0;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    // The table can grow between the two calls.
    for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        // On the first pass size is 0, so a null buffer is passed and the call only sets size.
        // That leaves up to three passes to read the table if it keeps growing.
        buffer.resize(size);
        rc = ::GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, AF_INET,
                                   TCP_TABLE_OWNER_PID_ALL, 0);
    }
    if (rc != NO_ERROR) {
        return Fail("TCP table unavailable: error " + std::to_string(rc));
    }
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        // Rows hold addresses and ports in network order, the port in the low 16 bits: on a
        // little-endian machine 8080 (0x1F90) is stored as 0x901F, and ntohs turns it back.
        if (::ntohl(row.dwLocalAddr) == localAddress &&
            ::ntohs(static_cast<u_short>(row.dwLocalPort)) == localPort &&
            ::ntohl(row.dwRemoteAddr) == remoteAddress &&
            ::ntohs(static_cast<u_short>(row.dwRemotePort)) == remotePort) {
            return static_cast<uint32_t>(row.dwOwningPid);
        }
    }
    return Fail("no such socket");
}

}  // namespace Fenlo
