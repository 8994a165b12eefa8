#pragma once

// The socket-free part of the push interface: splitting the received bytes into lines and handling
// one line for one connection. PushInterfaceConn drives it from its socket; the unit tests and the
// fuzzer drive it directly.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "liblodrin/deviceregistry.h"
#include "liblodrin/processorbase.h"

namespace Lodrin {

// At most one "INVL" reply per variable ID and second, over all connections.
class PushRejectionLimiter {
public:
    static constexpr uint64_t kInterval = 1000;

    // True when no reply for the ID was allowed in the last kInterval milliseconds; it then records now.
    bool allow(uint16_t id, uint64_t now);

private:
    std::mutex mutex_;
    std::map<uint16_t, uint64_t> last_;
};

// What a connection has selected: empty until "DEVC" succeeds.
struct PushSession {
    DevicePtr device;
    std::shared_ptr<InputQueue> realTimeInput;
    std::shared_ptr<InputQueue> historicalInput;
    std::shared_ptr<InputQueue> alarmInput;
    // A burst of values of one variable handled within one millisecond would keep only the last of
    // them in a point: each later value gets the next free millisecond instead (the variable's
    // lastPushStamp, shared with every other connection), up to kMaxStampLead ahead of the clock. A
    // value that would go further waits (PushLineOutcome::WAIT) until the clock has caught up to
    // resumeAt, so no stamp runs further ahead and none is refused.
    static constexpr uint64_t kMaxStampLead = 100;
    // A held value goes on once its stamp is this much less than the lead ahead, so that a
    // connection pushing as fast as it can wakes a few times per lead rather than every millisecond.
    static constexpr uint64_t kResumeSlack = kMaxStampLead / 2;
    uint64_t resumeAt = 0;
    // The line handed in next is the one held back: it was traced already.
    bool holding = false;
    // Values taken from the lines of one read and not yet queued: they go to the device's three input
    // queues together once the read's lines are handled (or kBatchMax wait, or another device is
    // selected), so a read costs one lock of each queue rather than one per value.
    std::vector<TimedPointValue> pending;
    static constexpr size_t kBatchMax = 256;
    void flushValues();
    // Values the device's full input queues dropped; made when the device is selected.
    std::unique_ptr<DropReporter> drops;
    // The device's counters of values accepted, refused and dropped.
    DeviceCountersPtr counters;
    // Reports the sum once its interval has passed.
    void pollDrops() {
        if (drops) {
            drops->poll();
        }
    }
    bool dropsPending() const { return drops && drops->pending() != 0; }
};

// What handling a line needs beyond the session.
struct PushLineContext {
    DeviceRegistry* registry = nullptr;
    PushRejectionLimiter* limiter = nullptr;
    // Engine milliseconds for time stamps and the limiter.
    std::function<uint64_t()> clock;
    // Queues a reply line (without its line feed).
    std::function<void(const std::string&)> reply;
    // The client's IP address as text; false (after logging why) when it cannot be read.
    std::function<bool(std::string&)> peerAddress;
    // Told of every "DEVC" naming an unknown device or giving a wrong key; true when the connection
    // must end (after the reply).
    std::function<bool()> wrongSelection;
};

enum class PushLineOutcome {
    KEEP,   // go on with the next line
    EXIT,   // the client said "EXIT", or guessed device keys too often: close after the replies
    CLOSE,  // close the connection (its address could not be read)
    WAIT,   // the value would be stamped too far ahead of the clock: hand the same line in again once
            // the clock has reached the session's resumeAt
};

PushLineOutcome handlePushLine(PushLineContext& context, PushSession& session, const std::string& line);

// Splits a byte stream into lines at carriage returns and line feeds; runs of them separate lines, so
// no line is empty. An unterminated rest is kept for the next bytes.
class PushLineSplitter {
public:
    enum class Result {
        OK,        // every complete line was handed on
        STOPPED,   // the line handler asked to stop; the rest of the bytes is dropped
        TOO_LONG,  // a line (complete or not) is longer than the maximum; nothing more is handed on
        HELD,      // the line handler held its line back: it and the rest wait for resume()
    };

    explicit PushLineSplitter(size_t maxLineLength) : maxLineLength_(maxLineLength) {}

    // Hands every complete line to onLine, which returns false to stop.
    Result feed(const char* data, size_t size, const std::function<bool(const std::string&)>& onLine);
    // Called by onLine before it returns false: the line is kept, with everything after it, instead
    // of being dropped.
    void hold() { holdRequested_ = true; }
    // Hands the held lines on again, starting with the one held back.
    Result resume(const std::function<bool(const std::string&)>& onLine);
    bool holding() const { return held_; }

    size_t buffered() const { return buffer_.size(); }

private:
    size_t maxLineLength_;
    std::string buffer_;
    bool holdRequested_ = false;
    bool held_ = false;
};

// The received line as traced: the key of a "DEVC" line is masked.
std::string pushTraceText(const std::string& line);

}  // namespace Lodrin
