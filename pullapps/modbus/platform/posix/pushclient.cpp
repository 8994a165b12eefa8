/*
 * Keeps one TCP connection in fd_, where a negative value means closed. connect() resolves the
 * host and hands the first socket that connects to connected_(). readLines() does at most one
 * bounded wait and one receive, then passes the bytes to received_(), while write() loops until
 * the whole text is sent. Both report trouble as a Status and leave fd_ open, so closing is up to
 * the caller.
 */
#include "../../pushclient.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "../../log.h"

namespace PullappModbus {
namespace {

std::string systemError(const std::string& text, int error) {
    return text + ": " + std::strerror(error) + " (" + std::to_string(error) + ")";
}

}  // namespace

bool PushClient::connect(const std::string& host, uint16_t port, std::string& error) {
    close();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        error = "Could not resolve " + endpoint_(host, port) + ": " + gai_strerror(rc);
        return false;
    }
    int lastError = 0;
    int connected = -1;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            connected = fd;
            break;
        }
        // Saved before ::close(), which may overwrite errno.
        lastError = errno;
        ::close(fd);
    }
    freeaddrinfo(found);
    if (connected < 0) {
        error = systemError("Could not connect to " + endpoint_(host, port), lastError);
        return false;
    }
    connected_(connected);
    return true;
}

void PushClient::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

PushClient::Status PushClient::readLines(int timeoutMs, std::vector<std::string>& lines) {
    if (fd_ < 0) {
        return Status::Closed;
    }
    pollfd p{fd_, POLLIN, 0};
    // poll() takes a negative timeout as no limit, so a deadline already passed must become 0.
    int rc = ::poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
    if (rc < 0) {
        // Not retried here: returning lets the caller see a stop request that a signal has just
        // set.
        if (errno == EINTR) {
            return Status::Ok;
        }
        logErr(systemError("Could not wait for the push interface", errno));
        return Status::Failed;
    }
    if (rc == 0) {
        return Status::Ok;
    }
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n == 0) {
        return Status::Closed;
    }
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) {
            return Status::Ok;
        }
        if (errno == ECONNRESET) {
            return Status::Closed;
        }
        logErr(systemError("Could not read from the push interface", errno));
        return Status::Failed;
    }
    received_(chunk, static_cast<size_t>(n), lines);
    return Status::Ok;
}

PushClient::Status PushClient::write(const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        if (fd_ < 0) {
            return Status::Closed;
        }
        // MSG_DONTWAIT turns a full send buffer into EAGAIN, which leads to the limited wait below
        // instead of blocking here.
        ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd_, POLLOUT, 0};
            // The limit holds for one wait, not for the whole text. If poll() itself fails, the
            // loop goes back to send().
            if (::poll(&p, 1, kWriteStallMs) == 0) {
                reportStall_();
                return Status::Failed;
            }
            continue;
        }
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
            return Status::Closed;
        }
        logErr(systemError("Could not write to the push interface", errno));
        return Status::Failed;
    }
    return Status::Ok;
}

}  // namespace PullappModbus
