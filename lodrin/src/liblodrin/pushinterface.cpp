#include "liblodrin/pushinterface.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "liblodrin/clock.h"
#include "liblodrin/pushinterface.priv.h"
#include "logger.h"
#include "socketoptions.h"
#include "stringhelpers.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace Lodrin {
namespace {

// A child holding the socket would keep it open after the agent closed it; failing that is logged
// only, as the socket works all the same.
void KeepFromChildren(std::intptr_t socket) {
    if (!Fenlo::KeepSocketFromChildren(socket)) {
        FENLO_LOG_DEBUG("Could not keep socket from child processes: error " + std::to_string(errno));
    }
}

const char* const kDefaultListenAddress = "0.0.0.0";
// Where the agent's own pull applications connect, whatever else is listened on.
const char* const kLoopbackAddress = "127.0.0.1";
const char* const kErrorMessageAddress = "__velmora_error_msg__";
// Replies written to a socket in one go.
constexpr size_t kWriteBatchBytes = 64 * 1024;
// Refused connections and accept errors are reported at most this often.
constexpr std::chrono::seconds kReportInterval{10};
// Peers whose wrong selections are remembered before the expired ones are dropped.
constexpr size_t kMaxGuessers = 4096;
// Wrong selections are summed up this long before the first report after a quiet time.
constexpr std::chrono::seconds kGuessGathering{1};
// Peers named in a report of wrong selections.
constexpr size_t kGuessingPeersNamed = 5;
// How often a connection paused for a full device looks for room again: a fraction of a round.
constexpr std::chrono::milliseconds kRoomPoll{5};
// Pause before accepting again when the process is out of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

// Where the agent's own pull applications connect from.
bool isLocalClient(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return isLocalClient(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()));
    }
    return address.is_v4() ? address.to_v4() == asio::ip::address_v4::loopback() : address.is_loopback();
}

// Whether listening on the address leaves 127.0.0.1 unserved: all but all interfaces and 127.0.0.1.
bool needsLoopbackListener(const std::string& text) {
    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(text, ec);
    if (ec) {
        return true;
    }
    return !address.is_unspecified() &&
           !(address.is_v4() && address.to_v4() == asio::ip::address_v4::loopback());
}

size_t countCustomDevices(const DeviceRegistry& registry) {
    size_t count = 0;
    for (const std::string& id : registry.getDeviceIds()) {
        const DevicePtr device = registry.getDevice(id);
        count += device && device->protocol == "custom" ? 1 : 0;
    }
    return count;
}

std::string errorText(const boost::system::error_code& ec) {
    return ec.message() + " (" + std::to_string(ec.value()) + ")";
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Compares every character, so that the time taken does not tell how much of a key was right.
bool sameKey(const std::string& given, const std::string& expected) {
    if (expected.empty() || given.size() != expected.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (size_t i = 0; i < given.size(); ++i) {
        difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
    }
    return difference == 0;
}

bool parseId(const std::string& text, uint16_t& id) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    const auto result = std::from_chars(begin, end, id);
    return !text.empty() && result.ec == std::errc() && result.ptr == end;
}

void reply(PushLineContext& context, const std::string& line) {
    if (context.reply) {
        context.reply(line);
    }
}

uint64_t now(PushLineContext& context) {
    return context.clock ? context.clock() : Clock::now();
}

// Guessing devices or keys ends the connection once the owner says so; the reply still goes out.
PushLineOutcome wrongSelection(PushLineContext& context) {
    return context.wrongSelection && context.wrongSelection() ? PushLineOutcome::EXIT : PushLineOutcome::KEEP;
}

PushLineOutcome selectDevice(PushLineContext& context, PushSession& session, const std::string& argument) {
    const std::string text = Fenlo::Trim(argument);
    if (text.empty()) {
        reply(context, "EROR Missing argument: deviceip");
        return PushLineOutcome::KEEP;
    }
    const size_t space = text.find(' ');
    if (space == std::string::npos) {
        reply(context, "EROR Missing argument: devicekey");
        return PushLineOutcome::KEEP;
    }
    std::string address = text.substr(0, space);
    const std::string key = text.substr(space + 1);
    if (address == "-" || address.compare(0, 2, "-;") == 0) {
        std::string peer;
        if (!context.peerAddress || !context.peerAddress(peer)) {
            return PushLineOutcome::CLOSE;
        }
        address = peer + address.substr(1);
    }
    DevicePtr device = context.registry->findDeviceByAddress(address);
    if (!device) {
        device = context.registry->getDevice(address);
    }
    if (!device) {
        reply(context, "EROR Invalid argument: deviceip not found");
        return wrongSelection(context);
    }
    if (!sameKey(key, device->key) && !sameKey(key, device->pullAppKey)) {
        reply(context, "EROR Invalid argument: devicekey does not match");
        return wrongSelection(context);
    }
    FENLO_LOG_DEBUG("Selected device " + device->ipAddress + " " + device->id);
    // Values of the device selected before go to its queues.
    session.flushValues();
    session.realTimeInput = context.registry->getRealTimeInput(device->id);
    session.historicalInput = context.registry->getHistoricalInput(device->id);
    session.alarmInput = context.registry->getAlarmInput(device->id);
    session.drops = std::make_unique<DropReporter>("Push interface: input of device " + device->id);
    session.counters = context.registry->getCounters(device->id);
    if (!session.counters) {
        // Gone with a configuration loaded meanwhile; counted where nobody reads.
        session.counters = std::make_shared<DeviceCounters>();
    }
    session.drops->countInto(session.counters, Fenlo::DropReason::FULL_QUEUE);
    session.device = std::move(device);
    reply(context, "DEVC OK");
    return PushLineOutcome::KEEP;
}

}  // namespace

void PushSession::flushValues() {
    if (pending.empty()) {
        return;
    }
    // The three queues take the same values, so the most any of them dropped is the count.
    size_t dropped = 0;
    for (const auto* queue : {&realTimeInput, &historicalInput, &alarmInput}) {
        if (*queue) {
            dropped = std::max(dropped, (*queue)->pushAll(pending.data(), pending.size()));
        }
    }
    if (counters) {
        counters->accepted(pending.size());
    }
    pending.clear();
    if (dropped != 0 && drops) {
        drops->dropped(dropped);
    }
}

namespace {

PushLineOutcome pushValue(PushLineContext& context, PushSession& session, const std::string& line) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) {
        reply(context, "EROR Invalid format for data push");
        return PushLineOutcome::KEEP;
    }
    if (!session.device) {
        reply(context, "EROR No device selected");
        return PushLineOutcome::KEEP;
    }
    std::shared_ptr<DeviceVariable> variable;
    if (line[0] == '@') {
        const std::string address = Fenlo::Trim(line.substr(1, equals - 1));
        variable = session.device->findVariableByAddress(address);
        if (!variable && address == kErrorMessageAddress) {
            FENLO_LOG_DEBUG("Received error message but no tag to forward it to: " + line);
            return PushLineOutcome::KEEP;
        }
    } else {
        uint16_t id = 0;
        if (!parseId(Fenlo::Trim(line.substr(0, equals)), id)) {
            reply(context, "EROR Invalid format for data push by ID");
            return PushLineOutcome::KEEP;
        }
        variable = session.device->findVariable(id);
    }
    if (!variable) {
        session.counters->refused();
        reply(context, "TGNF Invalid address or ID for data push");
        return PushLineOutcome::KEEP;
    }

    const size_t begin = line.find_first_not_of(' ', equals + 1);
    std::string text = begin == std::string::npos ? std::string() : line.substr(begin);
    if (variable->type != PVT_STR) {
        const size_t end = text.find_last_not_of(' ');
        text.erase(end == std::string::npos ? 0 : end + 1);
    }

    TimedPointValue value(PointValue::ofType(variable->id, variable->type), 0);
    const char* refusal = nullptr;
    if (!value.fromText(text)) {
        refusal = "INVL Invalid value for tag #";
    } else if (variable->type == PVT_STR && variable->maxStringLength != 0 &&
               value.str.size() > variable->maxStringLength) {
        refusal = "INVL Value too long for tag #";
    }
    if (refusal) {
        session.counters->refused();
        if (context.limiter && context.limiter->allow(variable->id, now(context))) {
            reply(context, refusal + std::to_string(variable->id) + " @" + variable->address);
        }
        return PushLineOutcome::KEEP;
    }
    const uint64_t clock = now(context);
    const uint64_t lead = PushSession::kMaxStampLead;
    uint64_t last = variable->lastPushStamp.load(std::memory_order_relaxed);
    uint64_t stamp = 0;
    do {
        stamp = std::max(clock, last + 1);
        if (stamp > clock + lead) {
            // Back-pressure rather than refusal: the connection reads nothing more until the clock
            // has caught up, so a client pushing one variable faster than one value per millisecond
            // is slowed.
            session.resumeAt = stamp - lead + PushSession::kResumeSlack;
            return PushLineOutcome::WAIT;
        }
    } while (!variable->lastPushStamp.compare_exchange_weak(last, stamp, std::memory_order_relaxed));
    value.timestamp = stamp;
    session.pending.push_back(std::move(value));
    if (session.pending.size() >= PushSession::kBatchMax) {
        session.flushValues();
    }
    return PushLineOutcome::KEEP;
}

}  // namespace

void PushInterfaceLimits::applySettings(const std::function<std::string(const std::string&)>& get) {
    // Beyond this the process would run out of descriptors long before.
    constexpr uint64_t kMostConnections = 65535;
    auto number = [&get](const char* key, uint64_t least, uint64_t most, size_t& out) {
        const std::string text = get(key);
        if (text.empty()) {
            return false;
        }
        uint64_t value = 0;
        const bool valid = Fenlo::ParseDecimal(text, value);
        if (!valid || value < least || value > most) {
            Fenlo::LogNotice(std::string("Ignoring ") + key + "=" + text);
            return false;
        }
        out = static_cast<size_t>(value);
        return true;
    };
    const bool total = number("push_max_connections", 1, kMostConnections, maxConnections);
    if (number("push_max_connections_per_address", 1, kMostConnections, maxConnectionsPerPeer)) {
        maxConnectionsPerPeerFixed = true;
    }
    if (!number("push_local_reserve", 0, maxConnections, reservedForLocal) && total) {
        // A quarter of a smaller total, so that other peers are not shut out by the default.
        reservedForLocal = std::min(reservedForLocal, maxConnections / 4);
    }
}

bool PushRejectionLimiter::allow(uint16_t id, uint64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = last_.find(id);
    if (found != last_.end() && now >= found->second && now - found->second < kInterval) {
        return false;
    }
    last_[id] = now;
    return true;
}

std::string pushTraceText(const std::string& line) {
    if (line.compare(0, 4, "DEVC") != 0 || line.size() <= 5) {
        return line;
    }
    const std::string argument = Fenlo::Trim(line.substr(5));
    const size_t space = argument.find(' ');
    if (space == std::string::npos) {
        return line;
    }
    return line.substr(0, 5) + argument.substr(0, space) + " ***";
}

PushLineOutcome handlePushLine(PushLineContext& context, PushSession& session, const std::string& line) {
    if (Fenlo::IsLogLevelEnabled(8) && !session.holding) {
        Fenlo::LogGarrul("[push-interface] R " + pushTraceText(line));
    }
    session.holding = false;
    if (line.empty()) {
        return PushLineOutcome::KEEP;
    }
    if (line[0] == '@' || isDigit(line[0])) {
        const PushLineOutcome outcome = pushValue(context, session, line);
        session.holding = outcome == PushLineOutcome::WAIT;
        return outcome;
    }
    const std::string command = line.substr(0, 4);
    if (command == "INFO") {
        if (!session.device) {
            reply(context, "EROR No device selected");
        } else {
            reply(context, "INFO " + DeviceRegistry::deviceDescription(*session.device));
        }
    } else if (command == "EXIT") {
        return PushLineOutcome::EXIT;
    } else if (command == "DEVC") {
        return selectDevice(context, session, line.size() > 5 ? line.substr(5) : std::string());
    }
    // "HELO" and unknown words: no reply.
    return PushLineOutcome::KEEP;
}

PushLineSplitter::Result PushLineSplitter::feed(const char* data, size_t size,
                                                const std::function<bool(const std::string&)>& onLine) {
    if (held_) {
        // Nothing is read while lines are held; should it happen, the bytes queue up behind them.
        buffer_.append(data, size);
        return Result::HELD;
    }
    const auto isEnd = [](char c) { return c == '\r' || c == '\n'; };
    const char* position = data;
    const char* const end = data + size;
    std::string line;
    while (position != end) {
        const char* const lineEnd = std::find_if(position, end, isEnd);
        const size_t length = static_cast<size_t>(lineEnd - position);
        if (buffer_.size() + length > maxLineLength_) {
            buffer_.clear();
            buffer_.shrink_to_fit();
            return Result::TOO_LONG;
        }
        if (lineEnd == end) {
            buffer_.append(position, length);
            return Result::OK;
        }
        if (buffer_.empty()) {
            line.assign(position, length);
        } else {
            buffer_.append(position, length);
            line.swap(buffer_);
            buffer_.clear();
        }
        position = std::find_if_not(lineEnd, end, isEnd);
        if (!line.empty() && !onLine(line)) {
            if (holdRequested_) {
                holdRequested_ = false;
                held_ = true;
                buffer_ = line;
                buffer_.push_back('\n');
                buffer_.append(position, static_cast<size_t>(end - position));
                return Result::HELD;
            }
            buffer_.clear();
            return Result::STOPPED;
        }
    }
    return Result::OK;
}

PushLineSplitter::Result PushLineSplitter::resume(const std::function<bool(const std::string&)>& onLine) {
    if (!held_) {
        return Result::OK;
    }
    held_ = false;
    std::string pending;
    pending.swap(buffer_);
    return feed(pending.data(), pending.size(), onLine);
}

class PushInterfaceConn;

struct PushListener {
    explicit PushListener(asio::io_context& io) : acceptor(io), retry(io) {}
    tcp::acceptor acceptor;
    // Accepting again after the process ran out of descriptors or memory.
    asio::steady_timer retry;
};

class PushInterfacePriv {
public:
    PushInterfacePriv(std::shared_ptr<DeviceRegistry> registry, uint16_t port,
                      const PushInterfaceLimits& limits, DeviceRegistry::ClockFunction clock)
        : registry_(std::move(registry)),
          resolver_(io_),
          guessReport_(io_),
          requestedPort_(port),
          limits_(limits),
          nextLimits_(limits),
          clock_(std::move(clock)) {}

    void setUpListeners_();
    uint16_t listen_(const std::string& address, uint16_t port);
    void startAccept_(PushListener& listener);
    void handleAccept_(PushListener& listener, const std::shared_ptr<PushInterfaceConn>& connection,
                       const boost::system::error_code& ec);
    std::string admit_(const std::shared_ptr<PushInterfaceConn>& connection,
                       std::shared_ptr<PushInterfaceConn>& displaced);
    std::shared_ptr<PushInterfaceConn> takeOldestIdle_(std::list<PushInterfaceConn*>& idle);
    void refuse_(const std::shared_ptr<PushInterfaceConn>& connection, const std::string& reason);
    void reportDisplaced_(const std::shared_ptr<PushInterfaceConn>& displaced,
                          const std::shared_ptr<PushInterfaceConn>& connection);
    void removeConnection_(PushInterfaceConn* connection);
    void dropLocked_(PushInterfaceConn* connection);
    void noteSelected_(PushInterfaceConn* connection);
    size_t maxConnectionsPerPeer_() const;
    bool isGuessing_(const std::string& address);
    void noteWrongSelection_(const std::string& address, bool local, bool closing);
    void reportGuesses_();
    std::vector<std::shared_ptr<PushInterfaceConn>> openConnections_();
    void shutdownAll_();
    void ioServiceRunThreadWorker_();

    std::shared_ptr<DeviceRegistry> registry_;
    std::thread thread_;
    asio::io_context io_;
    tcp::resolver resolver_;
    // The listen address, and 127.0.0.1 beside it when that is another one. Kept until the next start,
    // since the handlers of a stop still refer to them.
    std::vector<std::unique_ptr<PushListener>> listeners_;
    std::mutex connectionsMutex_;
    std::unordered_map<PushInterfaceConn*, std::weak_ptr<PushInterfaceConn>> connections_;
    // Open connections per peer address and of all peers but 127.0.0.1; guarded as the set.
    std::unordered_map<std::string, size_t> peerConnections_;
    size_t networkConnections_ = 0;
    // The connections that have selected no device yet, oldest first, of 127.0.0.1 and of the other
    // peers; guarded as the set.
    std::list<PushInterfaceConn*> idleLocal_;
    std::list<PushInterfaceConn*> idleNetwork_;
    // Devices of protocol "custom" in the configuration, for the default cap per peer.
    std::atomic<size_t> customDevices_{0};
    PushRejectionLimiter limiter_;

    // Wrong device selections per peer address, and what the next report sums up.
    struct Guesser {
        size_t count = 0;
        std::chrono::steady_clock::time_point last;
    };
    std::mutex guessMutex_;
    std::unordered_map<std::string, Guesser> guessers_;
    size_t wrongSinceReport_ = 0;
    size_t closedSinceReport_ = 0;
    std::vector<std::string> guessingPeers_;
    size_t otherGuessingPeers_ = 0;
    std::chrono::steady_clock::time_point lastGuessReport_{};
    bool guessReportArmed_ = false;

    asio::steady_timer guessReport_;
    std::string listenAddress_ = kDefaultListenAddress;
    const uint16_t requestedPort_;
    // The limits in force, and those set for the next start.
    PushInterfaceLimits limits_;
    PushInterfaceLimits nextLimits_;
    const DeviceRegistry::ClockFunction clock_;
    std::atomic<uint16_t> port_{0};
    // Asked once per start: the application's version string may run external programs.
    std::string version_;

    // I/O thread only.
    std::chrono::steady_clock::time_point lastRefusalReport_{};
    size_t refusedSinceReport_ = 0;
    std::chrono::steady_clock::time_point lastAcceptErrorReport_{};
    size_t acceptErrorsSinceReport_ = 0;
    std::chrono::steady_clock::time_point lastDisplacedReport_{};
    size_t displacedSinceReport_ = 0;
};

// One push client. Everything but queueLine_ runs on its strand.
class PushInterfaceConn : public std::enable_shared_from_this<PushInterfaceConn> {
public:
    explicit PushInterfaceConn(PushInterfacePriv& owner)
        : strand_(asio::make_strand(owner.io_)),
          socket_(strand_),
          readChunk_(std::max<size_t>(owner.limits_.readChunk, 1)),
          splitter_(owner.limits_.maxLineLength),
          linger_(strand_),
          selectTimer_(strand_),
          room_(strand_),
          clockWait_(strand_),
          dropReport_(strand_),
          owner_(owner) {}

    tcp::socket& socket() { return socket_; }

    // Set before the connection is admitted.
    std::string peerAddress_ = "?";
    bool local_ = false;
    // Its place among the connections without a device; guarded by the owner's connection-set mutex.
    std::list<PushInterfaceConn*>::iterator idleEntry_;
    bool idle_ = false;

    // A peer that keeps guessing keys waits before it is served, and its first wrong key closes it.
    void startAfter_(std::chrono::milliseconds pause) {
        if (pause.count() <= 0) {
            start_();
            return;
        }
        slowed_ = true;
        auto self = shared_from_this();
        selectTimer_.expires_after(pause);
        selectTimer_.async_wait([self](const boost::system::error_code& ec) {
            if (!ec && !self->closed_) {
                self->start_();
            }
        });
    }
    asio::strand<asio::io_context::executor_type>& strand() { return strand_; }

    void start_() {
        if (closed_) {
            return;
        }
        boost::system::error_code ec;
        socket_.set_option(tcp::no_delay(true), ec);
        // The protocol has no time-out; the system's keep-alive at least finds peers that vanished.
        socket_.set_option(asio::socket_base::keep_alive(true), ec);
        const tcp::endpoint peer = socket_.remote_endpoint(ec);
        peer_ = ec ? std::string("?") : peer.address().to_string() + ":" + std::to_string(peer.port());

        context_.registry = owner_.registry_.get();
        context_.limiter = &owner_.limiter_;
        context_.clock = owner_.clock_;
        context_.reply = [this](const std::string& line) { queueLine_(line); };
        context_.peerAddress = [this](std::string& address) {
            boost::system::error_code error;
            const tcp::endpoint endpoint = socket_.remote_endpoint(error);
            if (error) {
                Fenlo::LogErr("Could not retrieve endpoint for socket: " + errorText(error));
                return false;
            }
            address = endpoint.address().to_string();
            return true;
        };
        context_.wrongSelection = [this] {
            ++wrongSelections_;
            const bool close = wrongSelections_ >= (slowed_ ? 1 : owner_.limits_.maxWrongSelections);
            owner_.noteWrongSelection_(peerAddress_, local_, close);
            return close;
        };

        {
            std::lock_guard<std::mutex> lock(writeMutex_);
            accepting_ = true;
        }
        queueLine_("HELO " + owner_.version_);
        if (owner_.registry_->isRealTimeEnabled()) {
            queueLine_("RTCH 1");
        }
        startRead_();
        // A client that never selects a device would hold its slot for good.
        auto self = shared_from_this();
        selectTimer_.expires_after(owner_.limits_.selectDeadline);
        selectTimer_.async_wait([self](const boost::system::error_code& ec) {
            if (ec || self->closed_ || self->exiting_ || self->session_.device) {
                return;
            }
            FENLO_LOG_DEBUG("Push interface client " + self->peer_ + " selected no device within " +
                            std::to_string(self->owner_.limits_.selectDeadline.count()) +
                            " ms; closing the connection");
            self->closeAndDrop_();
        });
    }

    // From any thread: queues one reply line (without its line feed).
    void queueLine_(const std::string& line) {
        std::string text;
        text.reserve(line.size() + 1);
        text.append(line).push_back('\n');
        bool startWrite = false;
        bool overflow = false;
        size_t waiting = 0;
        {
            std::lock_guard<std::mutex> lock(writeMutex_);
            if (!accepting_) {
                return;
            }
            if (queuedBytes_ > 0 && queuedBytes_ + text.size() > owner_.limits_.maxQueuedBytes) {
                accepting_ = false;
                overflow = true;
                waiting = queuedBytes_;
            } else {
                queuedBytes_ += text.size();
                writeQueue_.push_back(std::move(text));
                if (!writing_) {
                    writing_ = true;
                    startWrite = true;
                }
            }
        }
        auto self = shared_from_this();
        if (overflow) {
            asio::post(strand_, [self, waiting] {
                if (self->closed_) {
                    return;
                }
                Fenlo::LogNotice("Push interface client " + self->peer_ + " does not read its replies (" +
                                 std::to_string(waiting) + " bytes waiting); closing the connection");
                self->closeAndDrop_();
            });
        } else if (startWrite) {
            asio::post(strand_, [self] { self->writeNext_(); });
        }
    }

    // configChanged: takes the device anew, or closes when it is gone; then "IFCH".
    void refreshDevice_() {
        if (closed_ || exiting_) {
            return;
        }
        if (session_.device) {
            const std::string id = session_.device->id;
            DevicePtr device = owner_.registry_->getDevice(id);
            if (!device) {
                FENLO_LOG_DEBUG("Device " + id + " is no longer configured; closing the connection of " +
                                peer_);
                closeAndDrop_();
                return;
            }
            session_.realTimeInput = owner_.registry_->getRealTimeInput(id);
            session_.historicalInput = owner_.registry_->getHistoricalInput(id);
            session_.alarmInput = owner_.registry_->getAlarmInput(id);
            if (DeviceCountersPtr counters = owner_.registry_->getCounters(id)) {
                session_.counters = counters;
                session_.drops->countInto(std::move(counters), Fenlo::DropReason::FULL_QUEUE);
            }
            session_.device = std::move(device);
        }
        queueLine_("IFCH");
    }

    void closeByStop_() {
        closedByStop_ = true;
        socketClose_();
    }

    // socket_close, then out of the connection set.
    void closeAndDrop_() {
        socketClose_();
        owner_.removeConnection_(this);
    }

private:
    void startRead_() {
        auto self = shared_from_this();
        socket_.async_read_some(
            asio::buffer(readChunk_),
            [self](const boost::system::error_code& ec, size_t length) { self->handleRead_(ec, length); });
    }

    void handleRead_(const boost::system::error_code& ec, size_t length) {
        if (ec) {
            if (closed_ && !closedByStop_) {
                // Closed on purpose, and said why then.
                return;
            }
            if (ec == asio::error::eof) {
                FENLO_LOG_DEBUG("Client disconnected without EXIT: " + errorText(ec));
                // What it asked for before still goes out.
                beginExit_();
                return;
            }
            if (ec == asio::error::connection_reset) {
                FENLO_LOG_DEBUG("Client reset connection: " + errorText(ec));
            } else {
                Fenlo::LogErr("Could not read from client: " + errorText(ec));
            }
            closeAndDrop_();
            return;
        }
        if (closed_) {
            return;
        }
        PushLineOutcome outcome = PushLineOutcome::KEEP;
        const PushLineSplitter::Result result =
            splitter_.feed(readChunk_.data(), length, lineHandler_(outcome));
        afterLines_(result, outcome);
    }

    std::function<bool(const std::string&)> lineHandler_(PushLineOutcome& outcome) {
        return [this, &outcome](const std::string& line) {
            try {
                outcome = handlePushLine(context_, session_, line);
            } catch (const std::exception& e) {
                Fenlo::LogErr(std::string("Push interface: exception while handling a line: ") + e.what());
            }
            if (!selected_ && session_.device) {
                // A selection is never undone, so the connection no longer makes room for others.
                selected_ = true;
                owner_.noteSelected_(this);
            }
            if (outcome == PushLineOutcome::WAIT) {
                splitter_.hold();
            }
            return outcome == PushLineOutcome::KEEP && !closed_;
        };
    }

    void afterLines_(PushLineSplitter::Result result, PushLineOutcome outcome) {
        // What the lines gave is queued before anything else happens, a close included.
        session_.flushValues();
        if (result == PushLineSplitter::Result::TOO_LONG) {
            Fenlo::LogNotice("Push interface client " + peer_ + " sent a line longer than " +
                             std::to_string(owner_.limits_.maxLineLength) + " bytes; closing the connection");
            closeAndDrop_();
            return;
        }
        if (outcome == PushLineOutcome::EXIT) {
            beginExit_();
            return;
        }
        if (outcome == PushLineOutcome::CLOSE) {
            closeAndDrop_();
            return;
        }
        session_.pollDrops();
        armDropReport_();
        if (closed_ || !socket_.is_open()) {
            return;
        }
        if (result == PushLineSplitter::Result::HELD) {
            resumeOnTime_();
            return;
        }
        readWhenRoom_();
    }

    // A value held back for running too far ahead of the clock goes on, with the lines after it, once
    // the clock has caught up; until then nothing is read from this client. The lines held belong to
    // a chunk that was read while the device had room, so they need no further check.
    void resumeOnTime_() {
        const uint64_t clock = now(context_);
        const uint64_t wait = session_.resumeAt > clock ? session_.resumeAt - clock : 0;
        auto self = shared_from_this();
        // At least a millisecond, so that a clock that stands still does not spin.
        clockWait_.expires_after(std::chrono::milliseconds(std::max<uint64_t>(wait, 1)));
        clockWait_.async_wait([self](const boost::system::error_code& ec) {
            if (ec || self->closed_ || self->exiting_) {
                return;
            }
            PushLineOutcome outcome = PushLineOutcome::KEEP;
            const PushLineSplitter::Result result = self->splitter_.resume(self->lineHandler_(outcome));
            self->afterLines_(result, outcome);
        });
    }

    // Whether the device's input queues take another chunk without dropping: each below half its
    // length, so that a chunk's values and those of other connections of the device fit.
    bool hasRoom_() const {
        for (const auto* queue : {&session_.realTimeInput, &session_.historicalInput, &session_.alarmInput}) {
            if (*queue && (*queue)->maxSize() != 0 && (*queue)->size() >= (*queue)->maxSize() / 2) {
                return false;
            }
        }
        return true;
    }

    // Back-pressure: a device whose chain falls behind is not read from until its queues drain, so
    // the client's sends wait in TCP instead of values being dropped here or further on. Other
    // connections run on.
    void readWhenRoom_() {
        if (hasRoom_()) {
            startRead_();
            return;
        }
        auto self = shared_from_this();
        room_.expires_after(kRoomPoll);
        room_.async_wait([self](const boost::system::error_code& ec) {
            if (!ec && !self->closed_ && !self->exiting_) {
                self->readWhenRoom_();
            }
        });
    }

    // Drops not reported yet are reported once their interval has passed, also when the client goes
    // quiet.
    void armDropReport_() {
        if (dropReportArmed_ || !session_.dropsPending()) {
            return;
        }
        dropReportArmed_ = true;
        auto self = shared_from_this();
        dropReport_.expires_after(std::chrono::milliseconds(DropReporter::reportInterval()));
        dropReport_.async_wait([self](const boost::system::error_code& ec) {
            self->dropReportArmed_ = false;
            if (!ec) {
                self->session_.pollDrops();
                self->armDropReport_();
            }
        });
    }

    // "EXIT" or the end of the client's stream: nothing more is read or queued; the replies still
    // waiting are written, then the connection is closed. It stays counted until then.
    void beginExit_() {
        if (closed_ || exiting_) {
            return;
        }
        exiting_ = true;
        bool idle = false;
        {
            std::lock_guard<std::mutex> lock(writeMutex_);
            accepting_ = false;
            idle = !writing_;
        }
        if (idle) {
            closeAndDrop_();
            return;
        }
        auto self = shared_from_this();
        linger_.expires_after(owner_.limits_.closeLinger);
        linger_.async_wait([self](const boost::system::error_code& ec) {
            if (!ec && !self->closed_) {
                FENLO_LOG_DEBUG("Client " + self->peer_ + " did not take its last replies; closing");
                self->closeAndDrop_();
            }
        });
    }

    void writeNext_() {
        if (closed_) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(writeMutex_);
            size_t bytes = 0;
            while (!writeQueue_.empty() &&
                   (inFlight_.empty() || bytes + writeQueue_.front().size() <= kWriteBatchBytes)) {
                bytes += writeQueue_.front().size();
                inFlight_.push_back(std::move(writeQueue_.front()));
                writeQueue_.pop_front();
            }
            if (inFlight_.empty()) {
                writing_ = false;
            }
        }
        if (inFlight_.empty()) {
            if (exiting_) {
                closeAndDrop_();
            }
            return;
        }
        std::vector<asio::const_buffer> buffers;
        buffers.reserve(inFlight_.size());
        for (const std::string& line : inFlight_) {
            buffers.push_back(asio::buffer(line));
        }
        auto self = shared_from_this();
        asio::async_write(socket_, buffers,
                          [self](const boost::system::error_code& ec, size_t) { self->handleWrite_(ec); });
    }

    void handleWrite_(const boost::system::error_code& ec) {
        if (closed_) {
            inFlight_.clear();
            return;
        }
        if (ec) {
            FENLO_LOG_DEBUG("Could not write to socket: " + errorText(ec));
            closeAndDrop_();
            inFlight_.clear();
            return;
        }
        size_t bytes = 0;
        const bool trace = Fenlo::IsLogLevelEnabled(8);
        for (const std::string& line : inFlight_) {
            bytes += line.size();
            if (trace) {
                Fenlo::LogGarrul("[push-interface] W " + line.substr(0, line.size() - 1));
            }
        }
        inFlight_.clear();
        {
            std::lock_guard<std::mutex> lock(writeMutex_);
            queuedBytes_ -= bytes;
        }
        writeNext_();
    }

    // socket_close: cancel, shut down both ways, close; each failure is logged and the next step tried.
    void socketClose_() {
        if (closed_) {
            return;
        }
        closed_ = true;
        {
            std::lock_guard<std::mutex> lock(writeMutex_);
            accepting_ = false;
            writing_ = false;
            writeQueue_.clear();
            queuedBytes_ = 0;
        }
        linger_.cancel();
        selectTimer_.cancel();
        room_.cancel();
        clockWait_.cancel();
        dropReport_.cancel();
        boost::system::error_code ec;
        socket_.cancel(ec);
        if (ec) {
            FENLO_LOG_DEBUG("Could not cancel operations on socket: " + errorText(ec));
        }
        ec.clear();
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        if (ec) {
            FENLO_LOG_DEBUG("Could not shutdown socket: " + errorText(ec));
        }
        ec.clear();
        socket_.close(ec);
        if (ec) {
            FENLO_LOG_DEBUG("Could not close socket: " + errorText(ec));
        }
    }

    std::mutex writeMutex_;
    asio::strand<asio::io_context::executor_type> strand_;
    tcp::socket socket_;
    std::vector<char> readChunk_;
    PushLineSplitter splitter_;
    // Guarded by writeMutex_.
    std::deque<std::string> writeQueue_;
    size_t queuedBytes_ = 0;
    bool writing_ = false;
    bool accepting_ = false;
    // Strand only.
    std::vector<std::string> inFlight_;
    PushSession session_;
    PushLineContext context_;
    asio::steady_timer linger_;
    // The pause of a slowed peer, then the deadline for selecting a device.
    asio::steady_timer selectTimer_;
    // Waits for room in the device's queues; and for the next report of drops.
    asio::steady_timer room_;
    // Waits for the clock to catch up with a value held back.
    asio::steady_timer clockWait_;
    asio::steady_timer dropReport_;
    bool dropReportArmed_ = false;
    size_t wrongSelections_ = 0;
    bool slowed_ = false;
    bool selected_ = false;
    std::string peer_ = "?";
    bool closed_ = false;
    bool closedByStop_ = false;
    bool exiting_ = false;
    PushInterfacePriv& owner_;
};

void PushInterfacePriv::setUpListeners_() {
    uint16_t port = listen_(listenAddress_, requestedPort_);
    if (needsLoopbackListener(listenAddress_)) {
        // On the port of the first listener, so that an ephemeral one (tests) is the same on both.
        const uint16_t loopback = listen_(kLoopbackAddress, port != 0 ? port : requestedPort_);
        if (port == 0) {
            port = loopback;
        }
    }
    port_ = port;
}

// The port listened on, or 0 when the listener could not be set up.
uint16_t PushInterfacePriv::listen_(const std::string& address, uint16_t port) {
    const std::string service = std::to_string(port);
    boost::system::error_code ec;
    const tcp::resolver::results_type results = resolver_.resolve(
        address, service,
        tcp::resolver::numeric_host | tcp::resolver::numeric_service | tcp::resolver::passive, ec);
    if (ec || results.empty()) {
        Fenlo::LogErr("Could not resolve " + address + ":" + service + ": " + errorText(ec));
        return 0;
    }
    const tcp::endpoint endpoint = *results.begin();
    auto listener = std::make_unique<PushListener>(io_);
    tcp::acceptor& acceptor = listener->acceptor;
    const auto fail = [&acceptor](const std::string& text, const boost::system::error_code& error) {
        Fenlo::LogErr(text + ": " + errorText(error));
        boost::system::error_code ignored;
        acceptor.close(ignored);
        return uint16_t(0);
    };
    const std::string where = address + ":" + service;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) {
        return fail("Could not listen on " + where, ec);
    }
    if (!Fenlo::ClaimListenerAddress(acceptor.native_handle())) {
        return fail("Error setting socket address reusable",
                    boost::system::error_code(errno, boost::system::system_category()));
    }
    KeepFromChildren(acceptor.native_handle());
    if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
        // All interfaces of both families, which is not every system's default for "::".
        acceptor.set_option(asio::ip::v6_only(false), ec);
        if (ec) {
            FENLO_LOG_DEBUG("Could not take IPv4 clients on " + where + ": " + errorText(ec));
        }
    }
    acceptor.bind(endpoint, ec);
    if (ec) {
        return fail("Could not listen on " + where, ec);
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        return fail("Could not listen on " + where, ec);
    }
    const uint16_t bound = acceptor.local_endpoint(ec).port();
    const uint16_t listening = ec ? port : bound;
    Fenlo::LogInfo("Push interface listening on " + address + ":" + std::to_string(listening));
    listeners_.push_back(std::move(listener));
    startAccept_(*listeners_.back());
    return listening;
}

void PushInterfacePriv::startAccept_(PushListener& listener) {
    auto connection = std::make_shared<PushInterfaceConn>(*this);
    listener.acceptor.async_accept(connection->socket(),
                                   [this, &listener, connection](const boost::system::error_code& ec) {
                                       handleAccept_(listener, connection, ec);
                                   });
}

void PushInterfacePriv::handleAccept_(PushListener& listener,
                                      const std::shared_ptr<PushInterfaceConn>& connection,
                                      const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted || !listener.acceptor.is_open()) {
        return;
    }
    if (ec) {
        const auto now = std::chrono::steady_clock::now();
        ++acceptErrorsSinceReport_;
        if (now - lastAcceptErrorReport_ >= kReportInterval) {
            FENLO_LOG_DEBUG("Error during accept: " + errorText(ec) + " (" +
                            std::to_string(acceptErrorsSinceReport_) + " since the last report)");
            lastAcceptErrorReport_ = now;
            acceptErrorsSinceReport_ = 0;
        }
        const int code = ec.value();
        if (ec.category() == boost::system::system_category() &&
            (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM)) {
            // Accepting again at once would only fail again and spin.
            listener.retry.expires_after(kAcceptRetryDelay);
            listener.retry.async_wait([this, &listener](const boost::system::error_code& error) {
                if (!error && listener.acceptor.is_open()) {
                    startAccept_(listener);
                }
            });
            return;
        }
        startAccept_(listener);
        return;
    }
    KeepFromChildren(connection->socket().native_handle());
    boost::system::error_code peerError;
    const tcp::endpoint peer = connection->socket().remote_endpoint(peerError);
    if (!peerError) {
        connection->peerAddress_ = peer.address().to_string();
        connection->local_ = isLocalClient(peer.address());
    }
    std::shared_ptr<PushInterfaceConn> displaced;
    const std::string refusal = admit_(connection, displaced);
    if (refusal.empty()) {
        if (displaced) {
            reportDisplaced_(displaced, connection);
            asio::post(displaced->strand(), [displaced] { displaced->closeAndDrop_(); });
        }
        const std::chrono::milliseconds pause = !connection->local_ && isGuessing_(connection->peerAddress_)
                                                    ? limits_.guessPause
                                                    : std::chrono::milliseconds(0);
        asio::post(connection->strand(), [connection, pause] { connection->startAfter_(pause); });
    } else {
        refuse_(connection, refusal);
    }
    startAccept_(listener);
}

size_t PushInterfacePriv::maxConnectionsPerPeer_() const {
    return limits_.maxConnectionsPerPeerFixed
               ? limits_.maxConnectionsPerPeer
               : std::max(limits_.maxConnectionsPerPeer, customDevices_.load());
}

// Takes a slot for the connection, or says why there is none: the cap on all connections, the share of
// peers other than 127.0.0.1 (the rest is kept for the agent's own pull applications), and the cap per
// peer address. A client that has selected no device only holds a slot until one is needed: when the
// share of the other peers is full, the oldest of their connections without a device is closed to make
// room for another of theirs; when all slots are full, the oldest such connection from 127.0.0.1 is,
// for any client, since 127.0.0.1 then holds more than its reserve. So idle clients can keep neither a
// pull application nor a pushing device out, and other peers still never hold more than their share.
// The cap per peer address makes no room: it bounds what one peer holds.
std::string PushInterfacePriv::admit_(const std::shared_ptr<PushInterfaceConn>& connection,
                                      std::shared_ptr<PushInterfaceConn>& displaced) {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    const bool local = connection->local_;
    if (!local) {
        const auto ofPeer = peerConnections_.find(connection->peerAddress_);
        const size_t held = ofPeer == peerConnections_.end() ? 0 : ofPeer->second;
        if (held >= maxConnectionsPerPeer_()) {
            return std::to_string(held) + " connections of this peer are open";
        }
    }
    const size_t share = limits_.maxConnections - std::min(limits_.reservedForLocal, limits_.maxConnections);
    if (!local && networkConnections_ >= share) {
        displaced = takeOldestIdle_(idleNetwork_);
        if (!displaced) {
            return std::to_string(networkConnections_) +
                   " connections of peers other than 127.0.0.1 are open";
        }
    } else if (connections_.size() >= limits_.maxConnections) {
        displaced = takeOldestIdle_(idleLocal_);
        if (!displaced) {
            return std::to_string(limits_.maxConnections) + " connections are open";
        }
    }
    if (!local) {
        ++peerConnections_[connection->peerAddress_];
        ++networkConnections_;
    }
    connections_.insert_or_assign(connection.get(), connection);
    std::list<PushInterfaceConn*>& idle = local ? idleLocal_ : idleNetwork_;
    connection->idleEntry_ = idle.insert(idle.end(), connection.get());
    connection->idle_ = true;
    return std::string();
}

// Out of the set at once, so that its slot is free before it is closed on its strand.
std::shared_ptr<PushInterfaceConn> PushInterfacePriv::takeOldestIdle_(std::list<PushInterfaceConn*>& idle) {
    while (!idle.empty()) {
        PushInterfaceConn* oldest = idle.front();
        const auto found = connections_.find(oldest);
        std::shared_ptr<PushInterfaceConn> connection =
            found == connections_.end() ? nullptr : found->second.lock();
        if (connection) {
            dropLocked_(oldest);
            return connection;
        }
        // Gone already: not to be touched.
        idle.pop_front();
        connections_.erase(oldest);
    }
    return nullptr;
}

void PushInterfacePriv::refuse_(const std::shared_ptr<PushInterfaceConn>& connection,
                                const std::string& reason) {
    boost::system::error_code ec;
    const tcp::endpoint peer = connection->socket().remote_endpoint(ec);
    const std::string from =
        ec ? std::string("?") : peer.address().to_string() + ":" + std::to_string(peer.port());
    connection->socket().close(ec);
    ++refusedSinceReport_;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastRefusalReport_ >= kReportInterval) {
        Fenlo::LogNotice("Push interface refused a connection from " + from + ": " + reason + " (" +
                         std::to_string(refusedSinceReport_) + " refused since the last report)");
        lastRefusalReport_ = now;
        refusedSinceReport_ = 0;
    }
}

void PushInterfacePriv::reportDisplaced_(const std::shared_ptr<PushInterfaceConn>& displaced,
                                         const std::shared_ptr<PushInterfaceConn>& connection) {
    ++displacedSinceReport_;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastDisplacedReport_ >= kReportInterval) {
        Fenlo::LogNotice("Push interface closed a connection from " + displaced->peerAddress_ +
                         " that had selected no device, to make room for one from " +
                         connection->peerAddress_ + " (" + std::to_string(displacedSinceReport_) +
                         " closed so since the last report)");
        lastDisplacedReport_ = now;
        displacedSinceReport_ = 0;
    }
}

void PushInterfacePriv::removeConnection_(PushInterfaceConn* connection) {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    dropLocked_(connection);
}

void PushInterfacePriv::dropLocked_(PushInterfaceConn* connection) {
    if (connection->idle_) {
        (connection->local_ ? idleLocal_ : idleNetwork_).erase(connection->idleEntry_);
        connection->idle_ = false;
    }
    if (connections_.erase(connection) == 0 || connection->local_) {
        return;
    }
    --networkConnections_;
    const auto found = peerConnections_.find(connection->peerAddress_);
    if (found != peerConnections_.end() && --found->second == 0) {
        peerConnections_.erase(found);
    }
}

void PushInterfacePriv::noteSelected_(PushInterfaceConn* connection) {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    if (connection->idle_) {
        (connection->local_ ? idleLocal_ : idleNetwork_).erase(connection->idleEntry_);
        connection->idle_ = false;
    }
}

bool PushInterfacePriv::isGuessing_(const std::string& address) {
    std::lock_guard<std::mutex> lock(guessMutex_);
    const auto found = guessers_.find(address);
    return found != guessers_.end() && found->second.count >= limits_.wrongSelectionsBeforePause &&
           std::chrono::steady_clock::now() - found->second.last <= limits_.guessMemory;
}

// Counts a wrong selection; the notice sums them up at most once per report interval.
void PushInterfacePriv::noteWrongSelection_(const std::string& address, bool local, bool closing) {
    std::lock_guard<std::mutex> lock(guessMutex_);
    const auto now = std::chrono::steady_clock::now();
    if (!local) {
        if (guessers_.size() > kMaxGuessers) {
            for (auto it = guessers_.begin(); it != guessers_.end();) {
                it = now - it->second.last > limits_.guessMemory ? guessers_.erase(it) : std::next(it);
            }
        }
        Guesser& guesser = guessers_[address];
        if (now - guesser.last > limits_.guessMemory) {
            guesser.count = 0;
        }
        ++guesser.count;
        guesser.last = now;
    }
    ++wrongSinceReport_;
    if (closing) {
        ++closedSinceReport_;
    }
    if (std::find(guessingPeers_.begin(), guessingPeers_.end(), address) == guessingPeers_.end()) {
        if (guessingPeers_.size() < kGuessingPeersNamed) {
            guessingPeers_.push_back(address);
        } else {
            ++otherGuessingPeers_;
        }
    }
    if (guessReportArmed_) {
        return;
    }
    guessReportArmed_ = true;
    const auto due = lastGuessReport_ + kReportInterval;
    guessReport_.expires_after(std::max<std::chrono::steady_clock::duration>(due - now, kGuessGathering));
    guessReport_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) {
            reportGuesses_();
        }
    });
}

void PushInterfacePriv::reportGuesses_() {
    std::lock_guard<std::mutex> lock(guessMutex_);
    guessReportArmed_ = false;
    lastGuessReport_ = std::chrono::steady_clock::now();
    if (wrongSinceReport_ == 0) {
        return;
    }
    std::string peers;
    for (const std::string& peer : guessingPeers_) {
        peers += (peers.empty() ? "" : ", ") + peer;
    }
    if (otherGuessingPeers_ > 0) {
        peers += " and " + std::to_string(otherGuessingPeers_) + " more";
    }
    Fenlo::LogNotice("Push interface: " + std::to_string(wrongSinceReport_) +
                     " device selections with an unknown device or a wrong key from " + peers + "; " +
                     std::to_string(closedSinceReport_) + " connections closed for it");
    wrongSinceReport_ = 0;
    closedSinceReport_ = 0;
    guessingPeers_.clear();
    otherGuessingPeers_ = 0;
}

std::vector<std::shared_ptr<PushInterfaceConn>> PushInterfacePriv::openConnections_() {
    std::vector<std::shared_ptr<PushInterfaceConn>> open;
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    open.reserve(connections_.size());
    for (const auto& entry : connections_) {
        if (auto connection = entry.second.lock()) {
            open.push_back(std::move(connection));
        }
    }
    return open;
}

// On the I/O thread (or the stopping thread once the I/O thread has ended).
void PushInterfacePriv::shutdownAll_() {
    std::vector<std::shared_ptr<PushInterfaceConn>> open;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        for (const auto& entry : connections_) {
            if (auto connection = entry.second.lock()) {
                connection->idle_ = false;
                open.push_back(std::move(connection));
            }
        }
        connections_.clear();
        peerConnections_.clear();
        networkConnections_ = 0;
        idleLocal_.clear();
        idleNetwork_.clear();
    }
    for (const auto& connection : open) {
        asio::dispatch(connection->strand(), [connection] { connection->closeByStop_(); });
    }
    guessReport_.cancel();
    {
        std::lock_guard<std::mutex> lock(guessMutex_);
        guessReportArmed_ = false;
    }
    for (const auto& listener : listeners_) {
        listener->retry.cancel();
        if (!listener->acceptor.is_open()) {
            continue;
        }
        boost::system::error_code ec;
        listener->acceptor.cancel(ec);
        if (ec) {
            Fenlo::LogErr("Could not cancel push interface acceptor operations: " + errorText(ec));
        }
        ec.clear();
        listener->acceptor.close(ec);
        if (ec) {
            Fenlo::LogErr("Could not close push interface acceptor: " + errorText(ec));
        }
    }
    port_ = 0;
}

void PushInterfacePriv::ioServiceRunThreadWorker_() {
    FENLO_LOG_DEBUG("Starting thread");
    for (;;) {
        try {
            io_.run();
            break;
        } catch (const std::exception& e) {
            Fenlo::LogErr(std::string("Push interface: exception in I/O loop: ") + e.what());
        } catch (...) {
            Fenlo::LogErr("Push interface: unknown exception in I/O loop");
        }
    }
    FENLO_LOG_DEBUG("Finished thread");
}

PushInterface::PushInterface(std::shared_ptr<DeviceRegistry> registry, uint16_t port,
                             const PushInterfaceLimits& limits, DeviceRegistry::ClockFunction clock)
    : d_(new PushInterfacePriv(std::move(registry), port, limits, std::move(clock))) {}

PushInterface::~PushInterface() {
    if (d_->thread_.joinable()) {
        stop();
    }
}

void PushInterface::setListenAddress(const std::string& address) {
    d_->listenAddress_ = address.empty() ? kDefaultListenAddress : address;
}

void PushInterface::setVersion(const std::string& version) {
    d_->version_ = version;
}

void PushInterface::setLimits(const PushInterfaceLimits& limits) {
    d_->nextLimits_ = limits;
}

void PushInterface::start() {
    if (d_->thread_.joinable()) {
        FENLO_LOG_DEBUG("Cannot start thread, already running");
        return;
    }
    d_->io_.restart();
    d_->limits_ = d_->nextLimits_;
    d_->customDevices_ = countCustomDevices(*d_->registry_);
    d_->listeners_.clear();
    d_->setUpListeners_();
    PushInterfacePriv* d = d_.get();
    d_->thread_ = std::thread([d] { d->ioServiceRunThreadWorker_(); });
}

void PushInterface::stop() {
    if (!d_->thread_.joinable()) {
        FENLO_LOG_DEBUG("Cannot stop thread, not yet running");
        return;
    }
    PushInterfacePriv* d = d_.get();
    asio::post(d_->io_, [d] { d->shutdownAll_(); });
    d_->thread_.join();
    // A thread that had run out of work (no listener) left the shutdown queued: finish it here.
    d_->io_.restart();
    d_->io_.run();
    d_->io_.restart();
}

void PushInterface::configChanged() {
    d_->customDevices_ = countCustomDevices(*d_->registry_);
    for (const auto& connection : d_->openConnections_()) {
        asio::post(connection->strand(), [connection] { connection->refreshDevice_(); });
    }
}

void PushInterface::realTimeChanged() {
    Broadcast(d_->registry_->isRealTimeEnabled() ? "RTCH 1" : "RTCH 0");
}

void PushInterface::Broadcast(const std::string& line) {
    std::lock_guard<std::mutex> lock(d_->connectionsMutex_);
    for (const auto& entry : d_->connections_) {
        if (auto connection = entry.second.lock()) {
            connection->queueLine_(line);
        }
    }
}

uint16_t PushInterface::port() const {
    return d_->port_;
}

size_t PushInterface::connectionCount() const {
    std::lock_guard<std::mutex> lock(d_->connectionsMutex_);
    return d_->connections_.size();
}

PushInterface::ConnectionCounts PushInterface::connectionCounts() const {
    std::lock_guard<std::mutex> lock(d_->connectionsMutex_);
    ConnectionCounts counts;
    counts.network = d_->networkConnections_;
    counts.local = d_->connections_.size() - counts.network;
    const size_t idle = d_->idleLocal_.size() + d_->idleNetwork_.size();
    counts.selected = d_->connections_.size() > idle ? d_->connections_.size() - idle : 0;
    return counts;
}

}  // namespace Lodrin
