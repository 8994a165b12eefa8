/*
 * Runs a cycle of asking for connection information, connecting, polling and disconnecting, as
 * small tasks on one io_context. Public calls only post a task, apart from stop() and the status
 * count, which also take a lock. receiveConnectionInfo starts doConnect; doPoll then posts itself
 * again until a flag, an error or a time limit leads to doDisconnect, which asks for new
 * information or arms the retry timer. FLAG_STOP doubles as the idle mark: it is set whenever the
 * engine waits for information, and only then does new information start a connection. The object
 * must outlive run(), because the queued tasks hold a plain pointer to it.
 */
#pragma once

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <mosquitto.h>

#include "delays.h"
#include "logger.h"
#include "statusboard.h"
#include "stringhelpers.h"

namespace LibFenlo {
namespace Detail {

// The values index both the flags array and the table in FlagName, so a new flag needs a larger
// array, a name and a higher bound there.
enum CommandClientFlag : size_t {
    FLAG_RECONNECT = 0,
    FLAG_NETWORK_CHANGED = 1,
    FLAG_PUBLISH_CONFIG = 2,
    FLAG_STOP = 3,
};

inline void LogCommandClientChattr(const std::string& text) {
    if (Fenlo::IsLogLevelEnabled(9)) {
        Fenlo::LogChattr(text);
    }
}

// The four flags of the engine and the connection it works with.
template <class Session, class Info>
struct CommandClientStatus {
    // An index out of range still gets a name, so the log line can be written before flags.at()
    // throws for it.
    static const char* FlagName(size_t index) {
        static const char* const names[] = {"FLAG_RECONNECT", "FLAG_NETWORK_CHANGED", "FLAG_PUBLISH_CONFIG",
                                            "FLAG_STOP"};
        return index < 4 ? names[index] : "FLAG_UNKNOWN";
    }

    void setFlag(size_t index) {
        if (Fenlo::IsLogLevelEnabled(9)) {
            Fenlo::LogChattr(std::string("CommandClientStatus.setFlag ") + FlagName(index));
        }
        flags.at(index) = true;
    }
    bool checkFlag(size_t index) const {
        const bool set = flags.at(index);
        if (Fenlo::IsLogLevelEnabled(9)) {
            Fenlo::LogChattr(std::string("CommandClientStatus.checkFlag ") + FlagName(index) + ": " +
                             (set ? "set" : "unset"));
        }
        return set;
    }
    // Reads and clears in one step, for requests that are to be served once. Use checkFlag where a
    // later task must still see the flag.
    bool checkResetFlag(size_t index) {
        const bool set = flags.at(index);
        if (Fenlo::IsLogLevelEnabled(9)) {
            Fenlo::LogChattr(std::string("CommandClientStatus.checkResetFlag ") + FlagName(index) + ": " +
                             (set ? "set" : "unset"));
        }
        flags.at(index) = false;
        return set;
    }

    std::array<bool, 4> flags{};
    std::shared_ptr<Info> connInfo;
    std::shared_ptr<Session> connClient;
};

// Tests pass shorter values. A failedConnectRetry equal to the default here gets a random share on
// top, while another value is used exactly.
struct CommandClientTiming {
    // One network-loop step; the engine reacts to flags and statuses within about this time.
    std::chrono::milliseconds pollTimeout{100};
    // After a session that never reached the broker the information is asked again only after this
    // pause, so a broker that refuses the agent is not hammered (nor the API behind it).
    std::chrono::milliseconds failedConnectRetry{30000};
    // A session whose broker has not accepted it within this time is given up (a TLS handshake that
    // the peer cut short would otherwise be retried by the library for ever).
    std::chrono::milliseconds connectLimit{30000};
    // A broker that never answers the disconnect message cannot hold up a stop longer than this.
    std::chrono::milliseconds disconnectLimit{10000};
};

// Keeps the MQTT command channel alive on one thread that runs a task queue. Every operation is a
// task on that thread, so the flags, the session and the connection information need no lock.
//
// Session: constructed from (const Info&, uint16_t keepAlive) through the factory, with connect(),
// loop(timeoutMs, maxPackets), sendDisconnectMessage(), publishConfigDump(),
// publishLoggingConfigDump(), publishStatus(text), isBusyWithStatus(), isConnected() and flush();
// results are
// MQTT library codes, 0 for success. Info: ToString() for log lines.
template <class Session, class Info>
class CommandClient {
public:
    using Status = CommandClientStatus<Session, Info>;
    using SessionFactory = std::function<std::shared_ptr<Session>(const Info&, uint16_t)>;

    // Throws when requestConnectionInfo is empty, since without it the cycle could not go on after
    // a disconnect. Without a factory, sessions are built directly from the information and the
    // keep-alive time.
    CommandClient(uint16_t keepAlive, std::function<void()> requestConnectionInfo,
                  CommandClientTiming timing = CommandClientTiming(),
                  SessionFactory factory = SessionFactory())
        : secKeepAlive_(keepAlive),
          requestConnectionInfo_(std::move(requestConnectionInfo)),
          timing_(timing),
          factory_(std::move(factory)),
          retryTimer_(io_) {
        if (!requestConnectionInfo_) {
            throw std::invalid_argument(
                "CommandClient needs a function that requests connection information");
        }
        if (!factory_) {
            factory_ = [](const Info& info, uint16_t keepAlive) {
                return std::make_shared<Session>(info, keepAlive);
            };
        }
    }

    CommandClient(const CommandClient&) = delete;
    CommandClient& operator=(const CommandClient&) = delete;

    // The text is copied into the task, so the caller's string may go away before the engine
    // thread gets to it.
    void queueAgentStatus(const std::string& status) {
        logCall_("queueAgentStatus", status);
        post_("doQueueAgentStatus", [this, status] { doQueueAgentStatus(status); });
    }

    void setKeepAliveTime(uint16_t seconds) {
        logCall_("setKeepAliveTime", std::to_string(seconds));
        post_("doSetKeepAliveTime", [this, seconds] { doSetKeepAliveTime(seconds); });
    }

    void receiveConnectionInfo(const Info& info) {
        logCall_("receiveConnectionInfo", info.ToString());
        post_("doSetConnectionInfo", [this, info] { doSetConnectionInfo(info); });
    }

    // The next request is made after exactly this delay, without a random share. A retry that is
    // already pending is replaced.
    void receiveConnectionInfoFailed(std::chrono::milliseconds delay) {
        logCall_("receiveConnectionInfoFailed", std::to_string(delay.count()) + "ms");
        post_("armRetryTimer", [this, delay] { armRetryTimer_(delay); });
    }

    void setFlag(size_t index) {
        logCall_("setFlag", Status::FlagName(index));
        post_("doSetFlag", [this, index] { doSetFlag(index); });
    }

    // Ends the task loop once the session is closed; no new information is requested.
    void stop() {
        logCall_("stop", "");
        std::lock_guard<std::mutex> lock(guardMutex_);
        stopRequested_ = true;
        // The flag is posted before the guard is released, so the loop still has work and cannot
        // return without handling it. With the guard gone, run() returns as soon as no task or
        // timer wait is left.
        post_("doSetFlag", [this] { doSetFlag(FLAG_STOP); });
        guard_.reset();
    }

    // The engine thread's body.
    void run() {
        try {
            FENLO_LOG_DEBUG("Starting thread");
            if (status_.connClient) {
                Fenlo::LogErr("Command client started with a session");
                return;
            }
            status_ = Status();
            // Starts in the idle state without asking for information: the first
            // receiveConnectionInfo clears this flag and connects. Tasks posted before run() are
            // still queued and execute after this reset.
            status_.setFlag(FLAG_STOP);
            {
                // stop() may come before run(). Under the same lock, either the guard exists and
                // stop() releases it, or stopRequested_ is seen here and no guard is made that
                // would keep the loop alive for ever.
                std::lock_guard<std::mutex> lock(guardMutex_);
                if (!stopRequested_) {
                    guard_.emplace(boost::asio::make_work_guard(io_));
                }
            }
            io_.run();
        } catch (const std::exception& e) {
            Fenlo::LogErr(std::string("Command client thread failed: ") + e.what());
        } catch (...) {
            Fenlo::LogErr("Command client thread failed");
        }
        FENLO_LOG_DEBUG("Finished thread");
    }

    // For tests: the number of statuses waiting to be published.
    size_t queuedStatusCount() const {
        std::lock_guard<std::mutex> lock(statusMutex_);
        return statuses_.size();
    }

private:
    // Needs the lock although it runs on the engine thread, because queuedStatusCount may be
    // called from another one. Statuses wait here across reconnects.
    void doQueueAgentStatus(const std::string& status) {
        std::lock_guard<std::mutex> lock(statusMutex_);
        statuses_.push_back(status);
    }

    // A running session keeps the value it was built with, so the new one takes effect through a
    // reconnect. Without a session the next doConnect picks it up.
    void doSetKeepAliveTime(uint16_t seconds) {
        secKeepAlive_ = seconds;
        if (status_.connClient) {
            status_.setFlag(FLAG_RECONNECT);
        }
    }

    void doSetConnectionInfo(const Info& info) {
        status_.connInfo = std::make_shared<Info>(info);
        // Only an idle engine connects. While a session is running the information is just stored,
        // and a second answer that arrives before doConnect has run replaces the first without
        // queuing another connect.
        if (status_.checkResetFlag(FLAG_STOP)) {
            // The answer is here, so a pending retry would only ask for it again.
            retryTimer_.cancel();
            post_("doConnect", [this] { doConnect(); });
        }
    }

    void doSetFlag(size_t index) {
        status_.setFlag(index);
        // A pending retry would request information after the stop, and its wait would also keep
        // run() from returning.
        if (index == FLAG_STOP) {
            retryTimer_.cancel();
        }
    }

    void doConnect() {
        LogCommandClientChattr("CommandClient::doConnect()");
        if (status_.connClient) {
            FENLO_LOG_DEBUG("Already connected");
            return;
        }
        // A connect that fails never sets connClient, so dropSession_ has nothing to record. This
        // value then sends doDisconnect to the delayed retry instead of an immediate request.
        lastSessionReachedBroker_ = false;
        std::shared_ptr<Session> session;
        int rc = MOSQ_ERR_INVAL;
        if (status_.connInfo) {
            session = factory_(*status_.connInfo, secKeepAlive_);
            rc = session->connect();
            if (rc == 0) {
                rc = session->loop(pollTimeoutMs_(), 1);
            }
        }
        const std::string text = Fenlo::MosquittoErrorText(rc);
        LogCommandClientChattr("CommandClient::doConnect.rc=" + text);
        // The session becomes the current one only after connect and a first loop step have both
        // succeeded; otherwise the local pointer releases it. Missing information takes the
        // failure path too, through MOSQ_ERR_INVAL.
        if (rc == 0) {
            connectStarted_ = std::chrono::steady_clock::now();
            status_.connClient = session;
            status_.setFlag(FLAG_PUBLISH_CONFIG);
            post_("doPoll", [this] { doPoll(); });
        } else {
            Fenlo::LogNotice("Unexpected connection failure from command server: " + text);
            post_("doDisconnect", [this] { doDisconnect(); });
        }
    }

    void doPoll() {
        // A poll can still be queued when another task fails and guarded_ drops the session. It
        // ends here, so the old poll chain does not go on beside the next one.
        if (!status_.connClient) {
            return;
        }
        LogCommandClientChattr("CommandClient::doPoll()");
        // After a network change the session is dropped first, so doDisconnect finds none and
        // skips the goodbye, which could take the whole disconnectLimit.
        if (status_.checkResetFlag(FLAG_NETWORK_CHANGED)) {
            dropSession_();
            post_("doDisconnect", [this] { doDisconnect(); });
            return;
        }
        // The reconnect request is consumed, but FLAG_STOP is only read: doDisconnect must still
        // see it to know that no new information is wanted.
        if (status_.checkResetFlag(FLAG_RECONNECT) || status_.checkFlag(FLAG_STOP)) {
            post_("doDisconnect", [this] { doDisconnect(); });
            return;
        }
        Session& session = *status_.connClient;
        // With the defaults, a session not accepted 30 s after connectStarted_ is dropped as never
        // connected, and the next request follows 30 to 37.5 s later.
        if (!session.isConnected() &&
            std::chrono::steady_clock::now() - connectStarted_ > timing_.connectLimit) {
            Fenlo::LogNotice("Command server did not accept the connection within " +
                             std::to_string(timing_.connectLimit.count() / 1000) + " s");
            dropSession_();
            post_("doDisconnect", [this] { doDisconnect(); });
            return;
        }
        int rc = session.loop(pollTimeoutMs_(), 1);
        if (rc == 0) {
            rc = session.flush();
        }
        if (Fenlo::IsLogLevelEnabled(9)) {
            Fenlo::LogChattr("CommandClient::doPoll.rc=" + Fenlo::MosquittoErrorText(rc));
        }
        if (rc == 0) {
            if (status_.checkResetFlag(FLAG_PUBLISH_CONFIG)) {
                session.publishConfigDump();
                session.publishLoggingConfigDump();
            }
            // One status at a time: the next leaves the queue only when the session is done with
            // the last, which keeps their order. The lock covers just the queue, not the
            // publishing.
            if (!session.isBusyWithStatus()) {
                std::optional<std::string> next;
                {
                    std::lock_guard<std::mutex> lock(statusMutex_);
                    if (!statuses_.empty()) {
                        next = std::move(statuses_.front());
                        statuses_.pop_front();
                    }
                }
                if (next) {
                    session.publishStatus(*next);
                }
            }
            // Posting again instead of looping lets flags, statuses and new information queued
            // meanwhile run between two network steps.
            post_("doPoll", [this] { doPoll(); });
        } else {
            Fenlo::LogNotice("Unexpected disconnect from command server: " + Fenlo::MosquittoErrorText(rc));
            Fenlo::SetOperatorStatus("command_channel", "disconnected: " + Fenlo::MosquittoErrorText(rc));
            dropSession_();
            post_("doDisconnect", [this] { doDisconnect(); });
        }
    }

    void doDisconnect() {
        LogCommandClientChattr("CommandClient::doDisconnect()");
        if (status_.connClient) {
            Session& session = *status_.connClient;
            session.sendDisconnectMessage();
            const auto deadline = std::chrono::steady_clock::now() + timing_.disconnectLimit;
            int rc = 0;
            // The loop runs until the library reports a code other than 0 or the limit has passed.
            // With 100 ms steps and a limit of 10 s, that is about a hundred full waits.
            do {
                rc = session.loop(pollTimeoutMs_(), 1);
                if (Fenlo::IsLogLevelEnabled(9)) {
                    Fenlo::LogChattr("CommandClient::doDisconnect.rc=" + Fenlo::MosquittoErrorText(rc));
                }
            } while (rc == 0 && std::chrono::steady_clock::now() < deadline);
            FENLO_LOG_DEBUG("loop.rc=" + Fenlo::MosquittoErrorText(rc));
            dropSession_();
        }
        if (!status_.checkFlag(FLAG_STOP)) {
            if (lastSessionReachedBroker_) {
                FENLO_LOG_DEBUG("Calling external method to request connection information");
                requestConnectionInfo_();
            } else {
                // The default of 30000 ms becomes 30000 to 37500 ms.
                const auto delay = Fenlo::Delays::Spread(timing_.failedConnectRetry,
                                                         CommandClientTiming().failedConnectRetry);
                Fenlo::LogNotice("Command server not reached; asking for connection information again in " +
                                 std::to_string(delay.count() / 1000) + " s");
                armRetryTimer_(delay);
            }
            // Marks the engine idle so that the answer will connect. An answer given from within
            // requestConnectionInfo_ works as well, because it is posted and runs after this line.
            status_.setFlag(FLAG_STOP);
        }
    }

    void doRequestConnectionInfoTimer() {
        LogCommandClientChattr("CommandClient::doRequestConnectionInfoTimer()");
        requestConnectionInfo_();
    }

    void armRetryTimer_(std::chrono::milliseconds delay) {
        // Setting a new expiry cancels the earlier wait, whose handler then gets an error code and
        // does nothing. So one retry at most is waiting.
        retryTimer_.expires_after(delay);
        retryTimer_.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) {
                guarded_("doRequestConnectionInfoTimer", [this] { doRequestConnectionInfoTimer(); });
            }
        });
    }

    void dropSession_() {
        if (status_.connClient) {
            // Must be read before the session is released. Without a session the old value stays,
            // so doDisconnect still sees what an earlier drop recorded.
            lastSessionReachedBroker_ = status_.connClient->isConnected();
            status_.connClient.reset();
        }
    }

    int pollTimeoutMs_() const { return static_cast<int>(timing_.pollTimeout.count()); }

    void logCall_(const char* operation, const std::string& argument) const {
        if (Fenlo::IsLogLevelEnabled(9)) {
            Fenlo::LogChattr(std::string("CommandClient::") + operation + "(" + argument + ")");
        }
    }

    // Only the pointer `name` is kept, so pass string literals.
    void post_(const char* name, std::function<void()> task) {
        boost::asio::post(io_, [this, name, task = std::move(task)] { guarded_(name, task); });
    }

    // A failing task must not end the engine: the session is given up and the cycle starts over.
    void guarded_(const char* name, const std::function<void()>& task) {
        try {
            task();
            return;
        } catch (const std::exception& e) {
            Fenlo::LogErr(std::string("Command client task ") + name + " failed: " + e.what());
        } catch (...) {
            Fenlo::LogErr(std::string("Command client task ") + name + " failed");
        }
        dropSession_();
        // A failing doDisconnect is not posted again, or a lasting error there would repeat
        // without pause.
        if (std::string(name) != "doDisconnect") {
            post_("doDisconnect", [this] { doDisconnect(); });
        }
    }

    uint16_t secKeepAlive_;
    Status status_;
    mutable std::mutex statusMutex_;
    std::deque<std::string> statuses_;
    std::function<void()> requestConnectionInfo_;
    CommandClientTiming timing_;
    SessionFactory factory_;
    bool lastSessionReachedBroker_ = false;
    // Set by doConnect and meaningful only while there is a session.
    std::chrono::steady_clock::time_point connectStarted_;
    // Declared before the guard and the timer, which both refer to it: members are destroyed in
    // reverse order, so it outlives them.
    boost::asio::io_context io_;
    std::mutex guardMutex_;
    bool stopRequested_ = false;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    boost::asio::steady_timer retryTimer_;
};

}  // namespace Detail
}  // namespace LibFenlo
