/*
 * Turns the bytes of the push connection into lines and keeps the state this needs between reads.
 * received_ appends each read to buffer_, and splitLines moves the complete lines out, leaving an
 * unfinished one as the start of the next read.
 */
#include "pushclient.h"

#include "log.h"

namespace PullappModbus {

PushClient::~PushClient() {
    close();
}

void PushClient::connected_(int fd) {
    fd_ = fd;
    // Leftover bytes or a discard still in progress would spoil the first line of the new
    // connection.
    buffer_.clear();
    discarding_ = false;
}

void PushClient::received_(const char* data, size_t size, std::vector<std::string>& lines) {
    buffer_.append(data, size);
    splitLines(buffer_, discarding_, lines);
}

std::string PushClient::endpoint_(const std::string& host, uint16_t port) {
    return host + ":" + std::to_string(port);
}

void PushClient::reportStall_() {
    logErr("The push interface has not read for " + std::to_string(kWriteStallMs) + " ms");
}

void PushClient::splitLines(std::string& buffer, bool& discarding, std::vector<std::string>& lines,
                            size_t maxLine) {
    size_t begin = 0;
    while (begin < buffer.size()) {
        size_t end = buffer.find_first_of("\r\n", begin);
        if (end == std::string::npos) {
            break;
        }
        // The end of an over-long line only ends the discard. A leading LF whose CR came with the
        // previous read gives end == begin, so it adds no line.
        if (discarding) {
            discarding = false;
        } else if (end > begin) {
            lines.push_back(buffer.substr(begin, end - begin));
        }
        begin = buffer.find_first_not_of("\r\n", end);
        if (begin == std::string::npos) {
            begin = buffer.size();
        }
    }
    buffer.erase(0, begin);
    if (buffer.size() > maxLine) {
        if (!discarding) {
            logErr("Dropping a line from the push interface longer than " + std::to_string(maxLine) +
                   " bytes");
        }
        buffer.clear();
        discarding = true;
    }
}

}  // namespace PullappModbus
