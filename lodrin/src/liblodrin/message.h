#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "liblodrin/alarmstatetransition.h"
#include "liblodrin/point.h"

namespace Lodrin {

// A short text or a numeric code with a time, carried in the message's "events".
class MessageEvent {
public:
    static MessageEvent fromText(uint64_t time, const std::string& text);
    static MessageEvent fromCode(uint64_t time, uint16_t code);

    bool isText() const { return isText_; }
    // Texts are cut to 8 characters; those shorter than 4 are padded with "X".
    std::string text() const;
    uint16_t code() const;

    uint64_t time = 0;

private:
    bool isText_ = false;
    // A text of at most 8 characters and its terminating zero, or the code.
    char data_[9] = {};
};

// What the transmission thread sends for one device in one publish.
struct Message {
    uint64_t sentTime = 0;
    std::vector<Point> points;
    std::vector<MessageEvent> events;
    std::vector<AlarmStateTransition> alarms;
};

class MessageFormat {
public:
    virtual std::string format(const Message& message) = 0;

protected:
    // Formatters are not deleted through this interface.
    ~MessageFormat() = default;
};

// Compact JSON with "sentTime", "points", "alarms" and "events".
class MessageFormat_Json final : public MessageFormat {
public:
    std::string format(const Message& message) override;
};

}  // namespace Lodrin
