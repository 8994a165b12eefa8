/*
 * Talks to the management interface of a local OpenVPN process over TCP and turns its state
 * messages into application events. A client object owns one thread running an io_context;
 * connecting, reading, writing and timers are handlers on that thread, so the socket and write
 * queue need no lock. Once connected, a read loop handles one line at a time and may queue
 * answers, which are written one after another. The thread ends when no handler is left, after the
 * socket closes or the connection attempts run out. The monitor on top guards one client with a
 * mutex and must release it by joining or ending before it can start another.
 */
#include "openvpnmanifacemon.h"

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <deque>
#include <istream>
#include <thread>

#include "application.h"
#include "logger.h"
#include "proxymanager.h"
#include "socketoptions.h"
#include "stringhelpers.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace Fenlo {
namespace {

const char* const kTraceChannel = "openvpn-maniface";
const char* const kHost = "127.0.0.1";
// With kAttemptPause this allows about a second for OpenVPN to open its port: ten attempts with
// nine pauses of 100 ms between them.
const uint16_t kMaxAttempts = 10;
const std::chrono::milliseconds kAttemptPause{100};
const std::chrono::milliseconds kWritePause{50};

std::string ErrorText(const boost::system::error_code& ec) {
    return ec.message() + " (" + std::to_string(ec.value()) + ")";
}

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// A written line as traced: no password value and no management password reaches the log.
std::string TraceText(const std::string& line, const std::string& managementPassword) {
    // The management password is sent as a bare line with no keyword, so it can only be recognised
    // by comparing the whole line.
    if (!managementPassword.empty() && line == managementPassword + "\n") {
        return std::string(managementPassword.size(), '*');
    }
    std::string text = line.substr(0, line.find_last_not_of("\r\n") + 1);
    // The prefix is nine characters long, so the opening quote of the realm is at index 9 and the
    // search for its closing quote starts at 10.
    if (text.compare(0, 9, "password ") != 0) {
        return text;
    }
    // password "<realm>" "<value>": the value is the last quoted field.
    const size_t realmEnd = text.find('"', 10);
    const size_t valueStart =
        realmEnd == std::string::npos ? std::string::npos : text.find('"', realmEnd + 1);
    // Makes sure there is room for two quotes, as the subtraction below would otherwise wrap
    // around to a huge length.
    if (valueStart == std::string::npos || text.size() < valueStart + 2) {
        return text;
    }
    // For password "HTTP Proxy" "abc" the text has 27 characters and the value's opening quote is
    // at 22, which leaves 27 - 22 - 2 = 3 stars. Everything up to the final quote is masked,
    // including quotes inside the value.
    const size_t valueLength = text.size() - valueStart - 2;
    return text.substr(0, valueStart + 1) + std::string(valueLength, '*') + "\"";
}

// The default destination of events, used when the settings bring no sink.
VpnEventSink ApplicationSink() {
    return [](const std::string& component, const std::string& event, const std::vector<std::string>& args) {
        Application::Instance().ProcessEvent(component, event, args);
    };
}

}  // namespace

class OpenVpnManIfaceMonitorClientPriv {
public:
    explicit OpenVpnManIfaceMonitorClientPriv(OpenVpnManIfaceMonitorClient::Settings s)
        : settings(std::move(s)), resolver(io), socket(io), timer(io) {
        // Guarantees that emit() has something to call, because calling an empty std::function
        // throws.
        if (!settings.sink) {
            settings.sink = ApplicationSink();
        }
    }

    OpenVpnManIfaceMonitorClient::Settings settings;
    uint16_t attempts = 0;
    // Declared before the resolver, socket and timer, which are built on it: members are destroyed
    // in reverse order, so the context outlives them.
    asio::io_context io;
    tcp::resolver resolver;
    tcp::socket socket;
    asio::steady_timer timer;
    asio::streambuf buffer;
    // The front element is the line being written and must stay in place until its write
    // completes, because the asynchronous write reads from its memory.
    std::deque<std::string> writeQueue;
    std::thread thread;
    // Atomic because other threads read it through IsRunning() and QueueWriteLine() while the
    // client's thread clears it.
    std::atomic<bool> running{false};

    std::string endpointText() const { return std::string(kHost) + ":" + std::to_string(settings.port); }

    void connect();
    void onResolved(const boost::system::error_code& ec, const tcp::resolver::results_type& results);
    void connectTo(tcp::resolver::results_type results, tcp::resolver::results_type::iterator it);
    void read();
    void handleRead(const boost::system::error_code& ec);
    void handleReadLine(const std::string& line);
    void handleState(const std::string& payload);
    void queueLine(const std::string& line);
    void startWrite();
    void closeSocket();
    void emit(const std::string& event, const std::vector<std::string>& args) {
        settings.sink("openvpn", event, args);
    }
    std::string credentialLine(const char* word, const char* realm, const std::string& value) {
        return std::string(word) + " " + Quoted(realm) + " " + Quoted(value);
    }
    void mainThread();
};

// Starts one attempt. The flags demand a numeric address and port, so no name lookup takes place.
// attempts is counted here and not reset, so the limit holds for the client's whole life.
void OpenVpnManIfaceMonitorClientPriv::connect() {
    ++attempts;
    resolver.async_resolve(
        kHost, std::to_string(settings.port),
        tcp::resolver::numeric_host | tcp::resolver::numeric_service | tcp::resolver::passive,
        [this](const boost::system::error_code& ec, tcp::resolver::results_type results) {
            onResolved(ec, results);
        });
}

void OpenVpnManIfaceMonitorClientPriv::onResolved(const boost::system::error_code& ec,
                                                  const tcp::resolver::results_type& results) {
    if (ec) {
        LogErr("Could not resolve " + endpointText() + ": " + ErrorText(ec));
        return;
    }
    FENLO_LOG_DEBUG("Resolved " + endpointText());
    connectTo(results, results.begin());
}

// Tries one endpoint and calls itself for the next one if that fails. After the last endpoint it
// waits and starts over with connect(), until kMaxAttempts is reached. Giving up leaves no handler
// behind, so the thread ends and IsRunning() turns false.
void OpenVpnManIfaceMonitorClientPriv::connectTo(tcp::resolver::results_type results,
                                                 tcp::resolver::results_type::iterator it) {
    // Opened here rather than by the connect, so that no child started meanwhile inherits it.
    boost::system::error_code opened;
    socket.open(it->endpoint().protocol(), opened);
    // A failed open is not reported here: async_connect opens a closed socket itself and passes on
    // the error.
    if (!opened && !KeepSocketFromChildren(socket.native_handle())) {
        FENLO_LOG_DEBUG("Could not keep socket from child processes: error " + std::to_string(errno));
    }
    socket.async_connect(it->endpoint(), [this, results, it](const boost::system::error_code& ec) {
        if (!ec) {
            if (!settings.password.empty()) {
                // OpenVPN asks for the management password before anything else.
                queueLine(settings.password);
            }
            read();
            return;
        }
        boost::system::error_code ignored;
        // The next try opens the same socket object again, which would fail if it were still open.
        socket.close(ignored);
        auto next = std::next(it);
        if (next != results.end()) {
            connectTo(results, next);
            return;
        }
        if (attempts >= kMaxAttempts) {
            LogErr("Could not connect to " + endpointText() + ": " + ErrorText(ec));
            return;
        }
        FENLO_LOG_DEBUG("Connection failed; attempt " + std::to_string(attempts) + " to " + endpointText());
        timer.expires_after(kAttemptPause);
        timer.async_wait([this](const boost::system::error_code& waitError) {
            // closeSocket() cancels the timer, which calls this handler with an error;
            // reconnecting then would undo the close.
            if (!waitError) {
                connect();
            }
        });
    });
}

// Completes as soon as the buffer holds a newline, and may have read beyond it. The surplus stays
// in buffer, so the next call can finish with a line that has already arrived.
void OpenVpnManIfaceMonitorClientPriv::read() {
    asio::async_read_until(socket, buffer, '\n',
                           [this](const boost::system::error_code& ec, size_t) { handleRead(ec); });
}

// Takes one line out of the buffer, handles it and asks for the next. A read error, including the
// end of the connection, closes the socket and ends the loop.
void OpenVpnManIfaceMonitorClientPriv::handleRead(const boost::system::error_code& ec) {
    if (ec) {
        FENLO_LOG_DEBUG("Could not read from socket: " + ErrorText(ec));
        closeSocket();
        return;
    }
    std::istream in(&buffer);
    std::string line;
    std::getline(in, line);
    const size_t end = line.find_last_not_of(" \t\r\n\v\f");
    line = end == std::string::npos ? std::string() : line.substr(0, end + 1);
    LogData(kTraceChannel, false, line);
    // handleReadLine looks at the first character without a check, so empty lines must stop here.
    if (!line.empty()) {
        // An exception from a handler or the event sink costs one line; without the catch it would
        // leave io.run() and end the thread.
        try {
            handleReadLine(line);
        } catch (const std::exception& e) {
            LogErr(std::string(
                       "OpenVpnManIfaceMonitorClient::handleRead_(): Exception during handleReadLine_: ") +
                   e.what());
        } catch (...) {
            LogErr("OpenVpnManIfaceMonitorClient::handleRead_(): Unknown exception during handleReadLine_");
        }
    }
    // Handling the line may have closed the socket, on FATAL or EXITING. Not reading again is what
    // lets the thread finish.
    if (socket.is_open()) {
        read();
    }
}

// Notifications have the form ">TYPE:payload"; other lines, such as replies to commands, are
// skipped. In ">STATE:x" the colon is at index 6, so the type is the 5 characters from index 1 and
// the payload is "x". Without a colon the rest of the line is the type and the payload is empty.
void OpenVpnManIfaceMonitorClientPriv::handleReadLine(const std::string& line) {
    if (line[0] != '>') {
        return;
    }
    const size_t colon = line.find(':', 1);
    const std::string type = line.substr(1, colon == std::string::npos ? std::string::npos : colon - 1);
    const std::string payload = colon == std::string::npos ? std::string() : line.substr(colon + 1);
    if (type == "STATE" || type == "state") {
        handleState(payload);
    } else if (type == "PASSWORD" || type == "password") {
        const char* realm = nullptr;
        if (payload.find("'HTTP Proxy'") != std::string::npos) {
            realm = "HTTP Proxy";
        } else if (payload.find("'SOCKS Proxy'") != std::string::npos) {
            realm = "SOCKS Proxy";
        }
        if (realm == nullptr) {
            LogErr("OpenVPN asked for unrecognized password: " + payload);
            return;
        }
        // Without a proxy manager both values are empty but are still sent, so OpenVPN gets an
        // answer and does not stay waiting for one.
        const std::string user = settings.proxy ? settings.proxy->username() : std::string();
        const std::string password = settings.proxy ? settings.proxy->password() : std::string();
        queueLine(credentialLine("username", realm, user));
        queueLine(credentialLine("password", realm, password));
    } else if (type == "INFO" || type == "info") {
        if (payload.find("OpenVPN Management Interface") != std::string::npos) {
            // State messages are switched on before the hold is released, so the states of the
            // first connection are not missed.
            queueLine("state on all");
            queueLine("hold release");
            queueLine("hold off");
        }
    } else if (type == "HOLD") {
        // A restart that came before "hold off" (the first remote refused at once) holds again,
        // and would wait for ever. A release while nothing holds is harmless.
        queueLine("hold release");
    } else if (type == "FATAL" || type == "fatal") {
        LogErr("OpenVPN exiting due to fatal error: " + payload);
        closeSocket();
    }
}

// The payload is a comma-separated list whose second to fifth fields are used:
// "1,CONNECTED,SUCCESS,a,b" emits "connected" with "a" and "b". Fields missing at the end stay
// empty, and anything after the fifth is ignored.
void OpenVpnManIfaceMonitorClientPriv::handleState(const std::string& payload) {
    std::string fields[5];
    size_t position = 0;
    for (auto& field : fields) {
        if (position == std::string::npos) {
            break;
        }
        field = NextToken(payload, ',', position);
    }
    const std::string& name = fields[1];
    const std::string& description = fields[2];
    const std::string& local = fields[3];
    const std::string& remote = fields[4];
    if (name == "CONNECTED") {
        emit("connected", {local, remote});
        LogInfo("OpenVPN connected to " + remote + ", local address: " + local);
    } else if (name == "RECONNECTING") {
        emit("reconnecting", {});
        LogInfo("OpenVPN reconnecting (" + description + ")");
    } else if (name == "EXITING") {
        LogInfo("OpenVPN stopping (" + description + ")");
        // OpenVPN is going away, so closing here ends the read loop and with it the thread.
        closeSocket();
    }
}

// Runs on the client's thread only, so the queue needs no lock.
void OpenVpnManIfaceMonitorClientPriv::queueLine(const std::string& line) {
    // An empty queue means that no write is under way, and only then is one started here.
    // Otherwise the completion handler of the current write picks up the new line, which keeps two
    // writes from overlapping on the socket.
    const bool idle = writeQueue.empty();
    writeQueue.push_back(line + "\n");
    if (idle) {
        startWrite();
    }
}

void OpenVpnManIfaceMonitorClientPriv::startWrite() {
    // OpenVPN is given a moment between lines; it takes them one at a time.
    std::this_thread::sleep_for(kWritePause);
    asio::async_write(socket, asio::buffer(writeQueue.front()),
                      [this](const boost::system::error_code& ec, size_t) {
                          // The failed line stays in the queue, so it never looks idle again and
                          // later queueLine() calls start no write on the closed socket.
                          if (ec) {
                              FENLO_LOG_DEBUG("Could not write to socket: " + ErrorText(ec));
                              closeSocket();
                              return;
                          }
                          LogData(kTraceChannel, true, TraceText(writeQueue.front(), settings.password));
                          writeQueue.pop_front();
                          if (!writeQueue.empty()) {
                              startWrite();
                          }
                      });
}

// Closing cancels the pending read and write. Their handlers then run with an error and may come
// here again, which is why errors are ignored and not thrown. With the timer cancelled too,
// io.run() runs out of work and returns.
void OpenVpnManIfaceMonitorClientPriv::closeSocket() {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    timer.cancel();
}

void OpenVpnManIfaceMonitorClientPriv::mainThread() {
    FENLO_LOG_DEBUG("Starting thread");
    try {
        // Returns when no handler is pending or when EndThread() stops the context. An exception
        // must not leave this function, since one that escapes a thread function terminates the
        // process.
        io.run();
    } catch (const std::exception& e) {
        LogErr(std::string("OpenVpnManIfaceMonitorClient: ") + e.what());
    } catch (...) {
        LogErr("OpenVpnManIfaceMonitorClient: unknown exception");
    }
    FENLO_LOG_DEBUG("Finished thread");
    running = false;
}

OpenVpnManIfaceMonitorClient::OpenVpnManIfaceMonitorClient(Settings settings)
    : d_(new OpenVpnManIfaceMonitorClientPriv(std::move(settings))) {
    // Nothing runs until StartThread(). The posted handler also gives io.run() its first work;
    // with none it would return at once.
    asio::post(d_->io, [this] { d_->connect(); });
}

// Destroying a std::thread that is still joinable terminates the process, so the thread is ended
// and joined first.
OpenVpnManIfaceMonitorClient::~OpenVpnManIfaceMonitorClient() {
    if (d_->thread.joinable()) {
        EndThread();
    }
}

void OpenVpnManIfaceMonitorClient::StartThread() {
    // A thread that has finished remains joinable until it is joined, so a client that has already
    // run is refused as well.
    if (d_->thread.joinable()) {
        FENLO_LOG_DEBUG("Cannot start thread, already running");
        return;
    }
    // Set before the thread exists. If it were set afterwards, it could overwrite the false of a
    // thread that had already finished, and IsRunning() would stay true.
    d_->running = true;
    d_->thread = std::thread([this] { d_->mainThread(); });
}

// Waits for the thread to finish by itself, after the socket closes or the attempts run out. It
// must not be called from the event sink, which runs on that same thread and cannot join itself.
void OpenVpnManIfaceMonitorClient::JoinThread() {
    if (!d_->thread.joinable()) {
        FENLO_LOG_DEBUG("Cannot join thread, not yet running");
        return;
    }
    d_->thread.join();
}

void OpenVpnManIfaceMonitorClient::EndThread() {
    if (!d_->thread.joinable()) {
        FENLO_LOG_DEBUG("Cannot join thread, not yet running");
        return;
    }
    // Makes io.run() return without running the handlers still waiting, so queued lines may remain
    // unsent.
    d_->io.stop();
    boost::system::error_code ignored;
    // The join comes before the close because the socket may be touched from here only once its
    // thread is gone.
    d_->thread.join();
    d_->socket.close(ignored);
}

bool OpenVpnManIfaceMonitorClient::IsRunning() const {
    return d_->running;
}

void OpenVpnManIfaceMonitorClient::QueueWriteLine(const std::string& line) {
    if (!d_->running) {
        FENLO_LOG_DEBUG("Cannot queue line, not yet running");
        return;
    }
    // Callable from any thread: the line is copied into the handler, and the queue itself is
    // touched only on the client's thread.
    asio::post(d_->io, [this, line] { d_->queueLine(line); });
}

OpenVpnManIfaceMonitor::OpenVpnManIfaceMonitor(std::shared_ptr<ProxyManager> proxy, VpnEventSink sink)
    : proxy_(std::move(proxy)), sink_(std::move(sink)) {}

OpenVpnManIfaceMonitor::~OpenVpnManIfaceMonitor() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (client_) {
        client_->EndThread();
        client_.reset();
    }
}

// Refuses while a client exists, even one whose thread has finished. JoinThread() or EndThread()
// has to release it first.
void OpenVpnManIfaceMonitor::StartThread(uint16_t port, const std::string& password) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (client_) {
        FENLO_LOG_DEBUG("Cannot start thread, client already created");
        return;
    }
    OpenVpnManIfaceMonitorClient::Settings settings;
    settings.port = port;
    settings.password = password;
    settings.proxy = proxy_;
    settings.sink = sink_;
    // Clears the mark of an earlier EndThread(), so HasFailed() judges the new client alone.
    ended_ = false;
    client_.reset(new OpenVpnManIfaceMonitorClient(std::move(settings)));
    client_->StartThread();
}

bool OpenVpnManIfaceMonitor::IsRunning() {
    std::lock_guard<std::mutex> lock(mutex_);
    return client_ && client_->IsRunning();
}

// True after EndThread() or when an existing client's thread has stopped, whatever the cause.
// Before the first start, and after JoinThread(), it is false.
bool OpenVpnManIfaceMonitor::HasFailed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_ || (client_ && !client_->IsRunning());
}

void OpenVpnManIfaceMonitor::JoinThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!client_) {
        FENLO_LOG_DEBUG("Cannot join thread, client not yet created");
        // Reached after EndThread() has already released the client: joining then only clears the
        // mark that HasFailed() reports.
        ended_ = false;
        return;
    }
    client_->JoinThread();
    client_.reset();
    ended_ = false;
}

void OpenVpnManIfaceMonitor::EndThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!client_) {
        FENLO_LOG_DEBUG("Cannot end thread, client not yet created");
        return;
    }
    client_->EndThread();
    client_.reset();
    // Remembers the forced end after the client is gone, so HasFailed() stays true until the next
    // JoinThread() or StartThread().
    ended_ = true;
}

// Sends the signal name as a management command, so "SIGTERM" becomes the line "signal SIGTERM".
// It only queues the line and does not wait for OpenVPN's reply.
void OpenVpnManIfaceMonitor::cmd_signal(const std::string& signal) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!client_) {
        FENLO_LOG_DEBUG("Cannot queue signal, client not yet created");
        return;
    }
    client_->QueueWriteLine("signal " + signal);
}

}  // namespace Fenlo
