// The byte stream of one push-interface connection, as any client on the network might send it: split
// into lines and handled as the server does, with every reply bounded by the line that caused it and
// never a crash. The first byte picks where the stream is cut into two reads.
#include <cstddef>
#include <cstdint>
#include <string>

#include "liblodrin/deviceregistry.h"
#include "liblodrin/pushinterface.h"
#include "liblodrin/pushinterface.priv.h"
#include "logger.h"

namespace {

// One device per way of selecting it: by address, by address and port, by ID with a custom key.
const char* const kConfig = R"({"config":"fuzz","devices":[
 {"id":"d1","protocol":"modbus","ipAddress":"127.0.0.1","port":502,"key":"modkey1","variables":[
   {"id":1,"address":"40001","typeDesc":"int32"},
   {"id":2,"address":"name","typeDesc":"str","maxStringLength":5},
   {"id":3,"address":"coil","typeDesc":"bool"},
   {"id":4,"address":"temp","typeDesc":"float64"},
   {"id":5,"address":"small","typeDesc":"uint8"},
   {"id":6,"address":"f","typeDesc":"float32"},
   {"id":7,"address":"big","typeDesc":"str","maxStringLength":65535},
   {"id":8,"address":"i8","typeDesc":"int8"},
   {"id":9,"address":"u64","typeDesc":"uint64"},
   {"id":10,"address":"i64","typeDesc":"int64"},
   {"id":11,"address":"internal","typeDesc":"uint32","internalUse":true}]},
 {"id":"d3","protocol":"modbus","ipAddress":"127.0.0.1","port":503,"key":"other3","variables":[
   {"id":1,"address":"x","typeDesc":"int16"}]},
 {"id":"c1","protocol":"custom","key":"custkey","variables":[
   {"id":1,"address":"x","typeDesc":"uint16"},
   {"id":2,"address":"s","typeDesc":"str"}]}]})";

// Small enough that the fuzzer reaches it.
constexpr size_t kMaxLineLength = 4096;

Lodrin::DeviceRegistry& registry() {
    // A static object rather than a leaked one: its destructor frees the input queues' nodes at exit,
    // which the leak checker cannot follow through the lock-free queue's tagged pointers.
    static Lodrin::DeviceRegistry instance(5, 100, [] { return uint64_t(1000); });
    static const bool loaded = [] {
        // Lines are composed as in service but written nowhere, so the fuzzer stays fast.
        Fenlo::SetLogOutputMode(-1);
        Fenlo::SetLogLevel(9);
        instance.loadConfig(kConfig);
        return true;
    }();
    (void)loaded;
    return instance;
}

void drain(const std::shared_ptr<Lodrin::InputQueue>& queue) {
    Lodrin::TimedPointValue value;
    while (queue && queue->pop(value)) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    Lodrin::DeviceRegistry& devices = registry();
    Lodrin::PushRejectionLimiter limiter;
    Lodrin::PushSession session;
    Lodrin::PushLineContext context;
    uint64_t now = 5000;
    size_t repliesFor = 0;
    context.registry = &devices;
    context.limiter = &limiter;
    context.clock = [&now] { return now += 7; };
    context.reply = [&repliesFor](const std::string& line) {
        // One reply per line at most, and nothing but printable protocol text ahead of the argument.
        if (++repliesFor > 1 || line.size() < 4 || line.find('\n') != std::string::npos) {
            __builtin_trap();
        }
    };
    const bool peerKnown = data[0] & 0x80;
    context.peerAddress = [peerKnown](std::string& address) {
        address = "127.0.0.1";
        return peerKnown;
    };

    Lodrin::PushLineSplitter splitter(kMaxLineLength);
    const char* bytes = reinterpret_cast<const char*>(data) + 1;
    const size_t length = size - 1;
    const size_t cut = length == 0 ? 0 : (data[0] & 0x7F) % (length + 1);
    bool open = true;
    const auto onLine = [&](const std::string& line) {
        if (line.empty() || line.size() > kMaxLineLength || line.find_first_of("\r\n") != std::string::npos) {
            __builtin_trap();
        }
        repliesFor = 0;
        const Lodrin::PushLineOutcome outcome = Lodrin::handlePushLine(context, session, line);
        if (outcome == Lodrin::PushLineOutcome::WAIT) {
            // The line comes again once the clock has caught up.
            if (session.resumeAt <= now) {
                __builtin_trap();
            }
            now = session.resumeAt;
            splitter.hold();
            return false;
        }
        open = outcome == Lodrin::PushLineOutcome::KEEP;
        return open;
    };
    const auto feed = [&](const char* part, size_t partLength) {
        Lodrin::PushLineSplitter::Result result = splitter.feed(part, partLength, onLine);
        session.flushValues();
        while (result == Lodrin::PushLineSplitter::Result::HELD) {
            result = splitter.resume(onLine);
            session.flushValues();
        }
        return result;
    };
    if (feed(bytes, cut) == Lodrin::PushLineSplitter::Result::OK && open) {
        feed(bytes + cut, length - cut);
    }
    if (splitter.buffered() > kMaxLineLength) {
        __builtin_trap();
    }

    for (const std::string& id : devices.getDeviceIds()) {
        drain(devices.getRealTimeInput(id));
        drain(devices.getHistoricalInput(id));
        drain(devices.getAlarmInput(id));
    }
    return 0;
}
