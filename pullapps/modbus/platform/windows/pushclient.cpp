/*
 * Does the push connection's work with Winsock, whose errors come from WSAGetLastError() and not
 * from errno. connect() starts the library on first use, tries the resolved addresses in turn and
 * hands the connected socket to connected_(). readLines() waits once, receives once and passes the
 * bytes to received_(); write() waits for room before each send. A failed read or write only
 * returns a Status: fd_ keeps its value until close().
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "../../log.h"
#include "../../pushclient.h"

namespace PullappModbus {
namespace {

std::string socketError(const std::string& text, int error) {
    return text + ": Windows socket error " + std::to_string(error);
}

// Starts Winsock once per process, even if several threads get here together. The result is kept,
// so after a failure later calls return false without another try.
bool StartSockets() {
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] {
        WSADATA data;
        started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return started;
}

// fd_ is an int, so each Winsock call on it converts it back here.
SOCKET Native(int fd) {
    return static_cast<SOCKET>(fd);
}

}  // namespace

bool PushClient::connect(const std::string& host, uint16_t port, std::string& error) {
    // Drops an earlier connection first; if this attempt fails, the object is left closed.
    close();
    if (!StartSockets()) {
        error = "Windows sockets unavailable";
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        error = "Could not resolve " + endpoint_(host, port) + ": " + socketError("", rc);
        return false;
    }
    int lastError = 0;
    int connected = -1;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        // Not inherited: the pull application starts no children, but the agent's rule holds.
        const SOCKET s = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        if (s == INVALID_SOCKET) {
            lastError = ::WSAGetLastError();
            continue;
        }
        if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) {
            connected = static_cast<int>(s);
            break;
        }
        // Read before closesocket(), which may replace the thread's last error. If no address
        // works, the error of the last one tried is reported.
        lastError = ::WSAGetLastError();
        ::closesocket(s);
    }
    ::freeaddrinfo(found);
    if (connected < 0) {
        error = socketError("Could not connect to " + endpoint_(host, port), lastError);
        return false;
    }
    connected_(connected);
    return true;
}

void PushClient::close() {
    if (fd_ >= 0) {
        ::closesocket(Native(fd_));
        fd_ = -1;
    }
}

PushClient::Status PushClient::readLines(int timeoutMs, std::vector<std::string>& lines) {
    if (fd_ < 0) {
        return Status::Closed;
    }
    WSAPOLLFD p{Native(fd_), POLLRDNORM, 0};
    // As WSAPoll() waits without limit on a negative timeout, an overdue caller gets 0, a mere
    // look at the socket.
    const int rc = ::WSAPoll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
    if (rc == SOCKET_ERROR) {
        logErr(socketError("Could not wait for the push interface", ::WSAGetLastError()));
        return Status::Failed;
    }
    if (rc == 0) {
        return Status::Ok;
    }
    char chunk[16384];
    const int n = ::recv(Native(fd_), chunk, sizeof chunk, 0);
    if (n == 0) {
        return Status::Closed;
    }
    if (n == SOCKET_ERROR) {
        const int error = ::WSAGetLastError();
        if (error == WSAEWOULDBLOCK || error == WSAEINTR) {
            return Status::Ok;
        }
        if (error == WSAECONNRESET || error == WSAECONNABORTED) {
            return Status::Closed;
        }
        logErr(socketError("Could not read from the push interface", error));
        return Status::Failed;
    }
    // A chunk is whatever bytes have arrived, so it can end in the middle of a line.
    received_(chunk, static_cast<size_t>(n), lines);
    return Status::Ok;
}

PushClient::Status PushClient::write(const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        if (fd_ < 0) {
            return Status::Closed;
        }
        // Waits for room first: a blocking send could stall without bound.
        WSAPOLLFD p{Native(fd_), POLLWRNORM, 0};
        // The limit starts anew on each pass: a slow reader that keeps taking some bytes is not a
        // stall.
        const int ready = ::WSAPoll(&p, 1, kWriteStallMs);
        if (ready == 0) {
            reportStall_();
            return Status::Failed;
        }
        if (ready == SOCKET_ERROR) {
            logErr(socketError("Could not wait for the push interface", ::WSAGetLastError()));
            return Status::Failed;
        }
        // A hang-up reported without room to write ends the loop here; if room is reported too,
        // send() is tried and gives the precise error.
        if ((p.revents & (POLLHUP | POLLERR)) != 0 && (p.revents & POLLWRNORM) == 0) {
            return Status::Closed;
        }
        const int n = ::send(Native(fd_), text.data() + sent, static_cast<int>(text.size() - sent), 0);
        if (n > 0) {
            // After 10000 of 25000 bytes, the next pass sends the remaining 15000 from offset
            // 10000.
            sent += static_cast<size_t>(n);
            continue;
        }
        const int error = ::WSAGetLastError();
        if (error == WSAEWOULDBLOCK || error == WSAEINTR) {
            continue;
        }
        if (error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAESHUTDOWN) {
            return Status::Closed;
        }
        logErr(socketError("Could not write to the push interface", error));
        return Status::Failed;
    }
    return Status::Ok;
}

}  // namespace PullappModbus
