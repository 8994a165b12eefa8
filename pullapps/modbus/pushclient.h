#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The line client of the agent's push interface (port 9230).
namespace PullappModbus {

class PushClient {
public:
    enum class Status { Ok, Closed, Failed };

    // The longest line accepted from the agent; an INFO description is the longest there is.
    static constexpr size_t kMaxLineBytes = (1 << 20) + 16;

    PushClient() = default;
    ~PushClient();
    PushClient(const PushClient&) = delete;
    PushClient& operator=(const PushClient&) = delete;

    bool connect(const std::string& host, uint16_t port, std::string& error);
    void close();
    int fd() const { return fd_; }

    // Waits at most `timeoutMs` for input and appends the complete lines received to `lines`.
    Status readLines(int timeoutMs, std::vector<std::string>& lines);
    // Sends the text completely; the agent reads continuously, so this only blocks briefly.
    Status write(const std::string& text);

    // Splits buffered bytes into lines the way the push interface does: a line ends at CR or LF,
    // empty lines do not exist. An over-long line is dropped up to its end. Public for tests.
    static void splitLines(std::string& buffer, bool& discarding, std::vector<std::string>& lines,
                           size_t maxLine = kMaxLineBytes);

private:
    // A write that cannot go on for this long means the agent has stopped reading.
    static constexpr int kWriteStallMs = 10000;

    // The parts both platforms share: a connected socket taken over with an empty buffer, bytes
    // received split into lines, and the texts of the failures.
    void connected_(int fd);
    void received_(const char* data, size_t size, std::vector<std::string>& lines);
    static std::string endpoint_(const std::string& host, uint16_t port);
    static void reportStall_();

    int fd_ = -1;
    std::string buffer_;
    bool discarding_ = false;
};

}  // namespace PullappModbus
