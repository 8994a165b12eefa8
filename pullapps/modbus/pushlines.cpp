#include "pushclient.h"

#include "log.h"

namespace PullappModbus {

void PushClient::splitLines(std::string& buffer, bool& discarding, std::vector<std::string>& lines,
                            size_t maxLine) {
    size_t begin = 0;
    while (begin < buffer.size()) {
        size_t end = buffer.find_first_of("\r\n", begin);
        if (end == std::string::npos) {
            break;
        }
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
