/*
 * Serves a line-based text console over TCP: clients send commands, get numbered reply lines and
 * receive the agent's events as further lines. TcpInterface creates and drops the server under a
 * mutex. The server has one I/O thread, which resolves, listens, accepts and runs the connections;
 * other threads reach these through Broadcast, which hands its lines to that thread. Unread output
 * is bounded twice, per client in appendLines_ and for all clients together in shedSlowest_.
 * Resolving happens on the I/O thread, so a wait for the listening port needs StartThread first.
 */
#include "tcpinterface.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <thread>

#include "commandhandler.h"
#include "configfile.h"
#include "consoleaccess.h"
#include "logger.h"
#include "socketoptions.h"
#include "stringhelpers.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace Fenlo {
namespace {

// A child holding the socket would keep it open after the agent closed it; failing that is logged
// only, as the socket works all the same.
void KeepFromChildren(std::intptr_t socket) {
    if (!KeepSocketFromChildren(socket)) {
        FENLO_LOG_DEBUG("Could not keep socket from child processes: error " + std::to_string(errno));
    }
}

const char* const kTraceChannel = "tcp-interface";

std::string ErrorText(const boost::system::error_code& ec) {
    return ec.message() + " (" + std::to_string(ec.value()) + ")";
}

// Whole seconds are shown as seconds, the rest as milliseconds: 5000 ms gives "5 s", 1500 ms gives
// "1500 ms".
std::string DurationText(std::chrono::milliseconds duration) {
    return duration.count() % 1000 == 0 ? std::to_string(duration.count() / 1000) + " s"
                                        : std::to_string(duration.count()) + " ms";
}

// Spelled out as ASCII ranges because std::isalnum depends on the locale and is undefined for
// negative char values.
bool IsAsciiLetterOrDigit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool IsSeparator(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Trailing blanks and tabs go along with the line end, so "EXIT \r\n" becomes "EXIT". Leading
// blanks stay, and the parser then sees an empty command.
std::string StripLineEnd(const std::string& line) {
    const size_t end = line.find_last_not_of(" \t\r\n");
    return end == std::string::npos ? std::string() : line.substr(0, end + 1);
}

// The word must end after PASS: "PASS x" and PASS"x" match, "PASSWORD" does not.
bool StartsWithPassCommand(const std::string& line) {
    return line.compare(0, 4, "PASS") == 0 && (line.size() == 4 || !IsAsciiLetterOrDigit(line[4]));
}

// The received line as traced: a password after PASS never reaches the log.
std::string TraceText(const std::string& line) {
    if (!StartsWithPassCommand(line)) {
        return line;
    }
    std::string masked = line;
    for (size_t i = 4; i < masked.size(); ++i) {
        // Separators stay visible, so the trace keeps the layout: "PASS ab c" becomes "PASS ** *".
        if (!IsSeparator(masked[i])) {
            masked[i] = '*';
        }
    }
    return masked;
}

// The agent's answers, behind the console's owner check.
class GuardedBackend : public TcpInterfaceBackend {
public:
    GuardedBackend(std::shared_ptr<TcpInterfaceBackend> agent, std::string allowedGroup, bool ownerCheck)
        : agent_(std::move(agent)), access_(std::move(allowedGroup)), ownerCheck_(ownerCheck) {}

    std::string GetVersionString() override { return agent_->GetVersionString(); }
    std::vector<std::string> GetComponentNames() override { return agent_->GetComponentNames(); }
    std::shared_ptr<CommandListener> GetComponent(const std::string& name) override {
        return agent_->GetComponent(name);
    }
    std::string GetComponentHelp(const std::string& name) override { return agent_->GetComponentHelp(name); }
    bool ProcessCommand(const std::string& component, const std::string& command,
                        const std::string& data) override {
        return agent_->ProcessCommand(component, command, data);
    }
    std::vector<std::pair<std::string, std::string>> GetOperatorInfo() override {
        return agent_->GetOperatorInfo();
    }
    // Identifies the client by both ends of its connection. The check takes IPv4 addresses only,
    // so a connection whose ends cannot be read as IPv4 is refused.
    Result<> CheckPeer(const tcp::socket& socket) override {
        boost::system::error_code ec;
        const tcp::endpoint client = socket.remote_endpoint(ec);
        // remote_endpoint fails when the client has already gone. The second call is skipped then,
        // as it would overwrite that error.
        const tcp::endpoint server = ec ? tcp::endpoint() : socket.local_endpoint(ec);
        if (ec || !client.address().is_v4() || !server.address().is_v4()) {
            return Fail("the client's address cannot be told");
        }
        // With the owner check off only loopback clients pass at once; a client from another
        // address still goes through access_.
        if (!ownerCheck_ && client.address().is_loopback()) {
            return {};
        }
        return access_.CheckTcpPeer(client.address().to_v4().to_uint(), client.port(),
                                    server.address().to_v4().to_uint(), server.port());
    }

private:
    const std::shared_ptr<TcpInterfaceBackend> agent_;
    ConsoleAccess access_;
    const bool ownerCheck_;
};

// Between is the gap before an argument; Escape covers the one character after a backslash inside
// quotes.
enum class ParseState { Command, Between, Quoted, Escape, Bare };

}  // namespace

// Admits each peer; a backend that wants a check overrides this, as GuardedBackend does.
Result<> TcpInterfaceBackend::CheckPeer(const tcp::socket&) {
    return {};
}

// Used in the server's initializer list, so a null backend fails at construction and not when the
// first client arrives.
std::shared_ptr<TcpInterfaceBackend> RequireBackend(std::shared_ptr<TcpInterfaceBackend> backend) {
    if (!backend) {
        throw std::invalid_argument("The console needs a backend");
    }
    return backend;
}

// The unwritten bytes of all connections; only the server's I/O thread touches it.
struct TcpInterfaceBudget {
    // The sum of queuedBytes_ over the connections: it grows in appendLines_ and shrinks when a
    // line has been written or a connection closes.
    size_t total = 0;
    // Called after lines were queued, whether or not the total is too high; the callee compares it
    // with the limit.
    std::function<void()> overflow;
};

// Walks the line once as a state machine: a command of letters and digits, then arguments that are
// bare or quoted. CMD openvpn "a \"b\"" gives the command CMD and the arguments openvpn and a "b".
// It touches no connection state, so it can be called from anywhere.
TcpInterfaceLine ParseTcpInterfaceLine(const std::string& line) {
    TcpInterfaceLine parsed;
    ParseState state = ParseState::Command;
    std::string word;
    // The result may still hold the command and the arguments read before the error, so callers
    // look at error first.
    auto refuse = [&parsed](const std::string& error) {
        parsed.error = error;
        return parsed;
    };
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        switch (state) {
            case ParseState::Command:
                if (IsAsciiLetterOrDigit(c)) {
                    word += c;
                } else if (c == ' ') {
                    parsed.command.swap(word);
                    word.clear();
                    state = ParseState::Between;
                } else {
                    // Only a blank ends the command, so a tab lands here as well. Positions count
                    // from 0: "HE-LP" is refused at position 2.
                    return refuse("Command invalid at position " + std::to_string(i));
                }
                break;
            case ParseState::Between:
                if (IsSeparator(c)) {
                } else if (c == '"') {
                    state = ParseState::Quoted;
                } else {
                    word += c;
                    state = ParseState::Bare;
                }
                break;
            case ParseState::Quoted:
                // The closing quote ends the argument even without a separator after it: "a"b
                // gives the two arguments a and b. A pair of quotes with nothing inside gives an
                // empty argument.
                if (c == '"') {
                    parsed.args.push_back(word);
                    word.clear();
                    state = ParseState::Between;
                } else if (c == '\\') {
                    state = ParseState::Escape;
                } else {
                    word += c;
                }
                break;
            case ParseState::Escape:
                // Five escapes are known: the quote, the backslash, n, r and t. Another character
                // refuses the whole line, with the position of that character and not of the
                // backslash.
                if (c == '"' || c == '\\') {
                    word += c;
                } else if (c == 'n') {
                    word += '\n';
                } else if (c == 'r') {
                    word += '\r';
                } else if (c == 't') {
                    word += '\t';
                } else {
                    return refuse("Command invalid at position " + std::to_string(i));
                }
                state = ParseState::Quoted;
                break;
            case ParseState::Bare:
                // Inside a bare word quotes and backslashes are ordinary characters, so a"b stays
                // one argument.
                if (IsSeparator(c)) {
                    parsed.args.push_back(word);
                    word.clear();
                    state = ParseState::Between;
                } else {
                    word += c;
                }
                break;
            default:
                throw std::logic_error("State not implemented");
        }
    }
    // The end of the line closes what is still open: a line without blanks is all command, a bare
    // word becomes the last argument, and an open quote is an error.
    switch (state) {
        case ParseState::Command:
            parsed.command.swap(word);
            break;
        case ParseState::Bare:
            parsed.args.push_back(word);
            break;
        case ParseState::Quoted:
        case ParseState::Escape:
            return refuse("Unterminated argument");
        case ParseState::Between:
            break;
        default:
            throw std::logic_error("State not implemented");
    }
    return parsed;
}

// Gives one 110 line for the event and one 111 line per argument, numbered from 0: the arguments
// up and 10 become "0=up" and "1=10". A masked argument is shown as four asterisks whatever its
// size, so its length is not told either.
std::vector<TcpInterfaceReply> TcpInterfaceEventReplies(const std::string& component,
                                                        const std::string& event,
                                                        const std::vector<std::string>& args) {
    std::vector<TcpInterfaceReply> replies;
    replies.reserve(args.size() + 1);
    replies.push_back({110, "\"" + component + "\" \"" + event + "\""});
    for (size_t i = 0; i < args.size(); ++i) {
        replies.push_back(
            {111, std::to_string(i) + "=" + (IsMaskedEventArgument(event, i) ? "****" : args[i])});
    }
    return replies;
}

// One console client. Everything but QueueWriteLine runs on the server's I/O thread.
class TcpInterfaceConnection : public std::enable_shared_from_this<TcpInterfaceConnection> {
public:
    TcpInterfaceConnection(asio::io_context& io, std::shared_ptr<TcpInterfaceBackend> backend,
                           size_t maxQueuedBytes, std::shared_ptr<TcpInterfaceBudget> budget)
        : socket_(io),
          buffer_(kTcpInterfaceMaxLineLength),
          backend_(std::move(backend)),
          maxQueuedBytes_(maxQueuedBytes),
          budget_(std::move(budget)) {}

    tcp::socket& Socket() { return socket_; }
    bool IsOpen() const { return open_; }
    // On the I/O thread.
    size_t QueuedBytes() const { return queuedBytes_; }
    // Gives "?" when the client has already gone and its address can no longer be asked.
    std::string Peer() const {
        boost::system::error_code ec;
        const tcp::endpoint peer = socket_.remote_endpoint(ec);
        return ec ? std::string("?") : peer.address().to_string() + ":" + std::to_string(peer.port());
    }

    // Sends one refusal line and closes once it is written; nothing is read.
    void Refuse(int code, const std::string& text) {
        // Counts as open while the refusal is under way, so startAccept_ leaves it in the server's
        // list.
        open_ = true;
        refused_ = true;
        QueueWriteLine(code, text);
        // Has to follow the queueing, since both QueueWriteLines and appendLines_ discard lines
        // once this is set. Refuse runs on the I/O thread, where dispatch calls appendLines_ at
        // once, so the refusal is already in outgoing_.
        closing_ = true;
    }

    // On the I/O thread: drops the connection at once.
    void Drop() { close_(); }

    void Start() {
        open_ = true;
        // Replies go out line by line; without this every further line waits for a delayed ACK.
        boost::system::error_code ignored;
        socket_.set_option(tcp::no_delay(true), ignored);
        // An event that another thread broadcasts at this moment has to wait for the I/O thread,
        // which is busy here, so the greeting comes first.
        QueueWriteLine(101, backend_->GetVersionString());
        QueueWriteLine(103, "Type HELP for help");
        startRead_();
    }

    void QueueWriteLine(int code, const std::string& text) { QueueWriteLines({{code, text}}); }

    // The lines go out together and in order; from the I/O thread they are queued at once, so a
    // reply always precedes the events its command causes.
    void QueueWriteLines(const std::vector<TcpInterfaceReply>& lines) {
        if (closing_) {
            LogDebug(__FILE__, __LINE__, "QueueWriteLine",
                     "Cannot queue line to write, connection is closing");
            return;
        }
        std::vector<std::string> texts;
        texts.reserve(lines.size());
        for (const TcpInterfaceReply& line : lines) {
            // Escaped line ends in a text (an event argument, a status) cannot forge reply lines.
            texts.push_back(std::to_string(line.code) + " " + EscapeLineBreaks(line.text) + "\r\n");
        }
        // The handler holds self, so a connection that has left the server's list lives on until
        // its last handler has run. The reads and writes below do the same.
        auto self = shared_from_this();
        asio::dispatch(socket_.get_executor(),
                       [self, texts = std::move(texts)]() mutable { self->appendLines_(std::move(texts)); });
    }

    // On the I/O thread, or once it has stopped.
    void Shutdown() { close_(); }

private:
    void startRead_() {
        auto self = shared_from_this();
        asio::async_read_until(
            socket_, buffer_, '\n',
            [self](const boost::system::error_code& ec, size_t length) { self->handleRead_(ec, length); });
    }

    void handleRead_(const boost::system::error_code& ec, size_t length) {
        if (ec) {
            FENLO_LOG_DEBUG("Could not read from socket: " + ErrorText(ec));
            // Once closing_ is set, handleWrite_ closes the connection after the last queued line.
            if (ec == asio::error::eof && !outgoing_.empty()) {
                // A client that only ended its sending side still gets the replies it asked for.
                closing_ = true;
            } else {
                close_();
            }
            return;
        }
        // length covers the line with its '\n'. The buffer may already hold the start of later
        // lines, which stay there for the next read; the line is copied out before consume() drops
        // it.
        const auto begin = asio::buffers_begin(buffer_.data());
        const std::string line =
            StripLineEnd(std::string(begin, begin + static_cast<std::ptrdiff_t>(length)));
        buffer_.consume(length);
        if (IsLogLevelEnabled(7)) {
            LogData(kTraceChannel, false, TraceText(line));
        }
        if (!line.empty()) {
            // A command that throws costs no more than its reply: the error is logged and the
            // connection reads on.
            try {
                handleReadLine_(line);
            } catch (const std::exception& e) {
                LogErr(
                    std::string("TcpInterfaceConnection::handleRead_(): Exception during handleReadLine_: ") +
                    e.what());
            } catch (...) {
                LogErr("TcpInterfaceConnection::handleRead_(): Unknown exception during handleReadLine_");
            }
        }
        // The next read starts only after this line was handled, so one read is pending at a time
        // and commands are answered in order. After EXIT, or when the replies overflowed the queue
        // and closed the socket, nothing more is read.
        if (socket_.is_open() && !closing_) {
            startRead_();
        }
    }

    void handleReadLine_(const std::string& line) {
        const TcpInterfaceLine parsed = ParseTcpInterfaceLine(line);
        if (!parsed.error.empty()) {
            QueueWriteLine(410, parsed.error);
            return;
        }
        const std::string& command = parsed.command;
        const std::vector<std::string>& args = parsed.args;
        if (IsLogLevelEnabled(6)) {
            std::string text = "TCP interface client: " + command;
            for (const std::string& arg : args) {
                // The password is masked here as in the trace; the number and length of the
                // arguments stay visible.
                text += command == "PASS" ? " " + std::string(arg.size(), '*') : " \"" + arg + "\"";
            }
            LogInfo(text);
        }

        if (command == "CMD") {
            executeCmd_(args);
        } else if (command == "STAT") {
            executeStat_(args);
        } else if (command == "INFO") {
            executeInfo_();
        } else if (command == "HELP") {
            executeHelp_(args);
        } else if (command == "EXIT") {
            // Queued before closing_ is set, which would discard it. handleWrite_ closes the
            // socket once everything up to this line has been sent.
            QueueWriteLine(102, "Bye");
            closing_ = true;
        } else {
            QueueWriteLine(411, "Command " + command + " not recognized");
        }
    }

    void executeCmd_(const std::vector<std::string>& args) {
        if (args.empty()) {
            QueueWriteLine(410, "Missing argument: component");
            return;
        }
        if (args.size() < 2) {
            QueueWriteLine(410, "Missing argument: command");
            return;
        }
        // Asked separately because a false from ProcessCommand is reported as a full queue; an
        // unknown name has to be told apart before that.
        if (!backend_->GetComponent(args[0])) {
            QueueWriteLine(412, "Unrecognized component: " + args[0]);
            return;
        }
        // The console passes no data, and arguments after the second are ignored.
        if (!backend_->ProcessCommand(args[0], args[1], std::string())) {
            QueueWriteLine(kTcpInterfaceQueueFull, "Too many commands waiting, command dropped");
            return;
        }
        QueueWriteLine(201, "Command dispatched");
    }

    // Sends one 106 line for each component with a status. An unknown name or an empty status
    // gives no line at all, so a client cannot count on a reply to its STAT.
    void executeStat_(const std::vector<std::string>& args) {
        const std::vector<std::string> names =
            args.empty() ? backend_->GetComponentNames() : std::vector<std::string>{args[0]};
        for (const std::string& name : names) {
            const std::shared_ptr<CommandListener> component = backend_->GetComponent(name);
            if (!component) {
                continue;
            }
            const std::string status = component->GetStatus();
            if (!status.empty()) {
                QueueWriteLine(106, name + "=" + status);
            }
        }
    }

    // One 107 line per item, each on one line whatever its text.
    void executeInfo_() {
        std::vector<TcpInterfaceReply> lines;
        for (const auto& item : backend_->GetOperatorInfo()) {
            std::string value = item.second;
            // Turned into blanks here, as QueueWriteLines would otherwise show line breaks as a
            // visible \r or \n.
            std::replace_if(
                value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
            lines.push_back({107, item.first + "=" + value});
        }
        QueueWriteLines(lines);
    }

    void executeHelp_(const std::vector<std::string>& args) {
        const std::string topic = args.empty() ? "HELP" : args[0];
        if (topic == "HELP") {
            std::vector<TcpInterfaceReply> lines = {
                {103, "Syntax: [command] [arg1] [arg2] ..."},
                {103, "Arguments are space-separated, can be quoted with \"."},
                {103, "Available management interface commands:"},
                {104, "HELP CMD PASS STAT EXIT"},
                {103, "Type HELP [command] to get more information."},
            };
            const std::vector<std::string> names = backend_->GetComponentNames();
            if (!names.empty()) {
                std::string joined;
                for (const std::string& name : names) {
                    joined += (joined.empty() ? "" : " ") + name;
                }
                lines.push_back({103, "List of installed components:"});
                lines.push_back({105, joined});
            }
            lines.push_back({103, "Type HELP COMPONENT [component] to get more information."});
            QueueWriteLines(lines);
        } else if (topic == "CMD") {
            QueueWriteLines({{103, "Sends an command into the application"},
                             {103, "Syntax: CMD [component] [command]"},
                             {103, "Example: CMD openvpn start"}});
        } else if (topic == "PASS") {
            QueueWriteLines({{103, "Authorized use of the interface via password"},
                             {103, "Syntax: PASS [pass]"},
                             {103, "Example: PASS 1234"}});
        } else if (topic == "STAT") {
            QueueWriteLines({{103, "Sends out the current status of all or the given component"},
                             {103, "Syntax: STAT [component]?"},
                             {103, "Example: STAT openvpn"}});
        } else if (topic == "EXIT") {
            QueueWriteLine(103, "Closes the connection to the server");
        } else if (topic == "INFO") {
            QueueWriteLines(
                {{103, "Sends out registration, channels, VPN and data directory, one item a line"},
                 {103, "Syntax: INFO"}});
        } else if (topic == "COMPONENT") {
            executeHelpComponent_(args);
        } else {
            QueueWriteLine(411, "Command " + topic + " not recognized");
        }
    }

    void executeHelpComponent_(const std::vector<std::string>& args) {
        if (args.size() < 2) {
            QueueWriteLine(410, "Missing argument: component name");
            return;
        }
        const std::string help = backend_->GetComponentHelp(args[1]);
        if (help.empty()) {
            // Caught in handleRead_, which logs it and keeps the connection.
            throw std::runtime_error("GetComponentHelp returns empty string");
        }
        std::vector<TcpInterfaceReply> lines;
        size_t begin = 0;
        // Splits the help at line breaks and leaves out empty lines: "a\n\nb\n" gives a and b.
        // When the text ends in a line break, begin equals the size in one last round, which finds
        // nothing and ends the loop.
        while (begin <= help.size()) {
            size_t end = help.find('\n', begin);
            if (end == std::string::npos) {
                end = help.size();
            }
            if (end > begin) {
                lines.push_back({103, help.substr(begin, end - begin)});
            }
            begin = end + 1;
        }
        QueueWriteLines(lines);
    }

    void appendLines_(std::vector<std::string> texts) {
        // The connection may have been closed between the call to QueueWriteLines and this
        // handler; its lines are then dropped without a log line.
        if (!socket_.is_open()) {
            return;
        }
        // Lines handed over before the closing began but arriving after it would follow the "Bye".
        if (closing_) {
            LogDebug(__FILE__, __LINE__, "QueueWriteLine",
                     "Cannot queue line to write, connection is closing");
            return;
        }
        // A queue that is not empty has a write under way, and handleWrite_ takes the new lines
        // from there. A second async_write on the socket could mix the bytes of two lines.
        const bool idle = outgoing_.empty();
        for (std::string& text : texts) {
            queuedBytes_ += text.size();
            budget_->total += text.size();
            outgoing_.push_back(std::move(text));
        }
        // Checked after the whole batch was added, so a single batch above the limit closes the
        // connection too. Exactly the limit is still allowed.
        if (queuedBytes_ > maxQueuedBytes_) {
            LogNotice("Dropping console client " + Peer() + ": it does not read its lines (" +
                      std::to_string(queuedBytes_) + " bytes waiting)");
            close_();
            return;
        }
        // May drop this connection too, when it is the slowest reader.
        if (budget_->overflow) {
            budget_->overflow();
        }
        // Dropping this connection empties outgoing_ and closes the socket, so both are asked
        // again after the call above.
        if (idle && !outgoing_.empty() && socket_.is_open()) {
            startWrite_();
        }
    }

    // Sends one line. It stays at the front of outgoing_ while the write runs, because
    // asio::buffer only refers to its bytes, and handleWrite_ removes it afterwards.
    void startWrite_() {
        auto self = shared_from_this();
        asio::async_write(socket_, asio::buffer(outgoing_.front()),
                          [self](const boost::system::error_code& ec, size_t) { self->handleWrite_(ec); });
    }

    void handleWrite_(const boost::system::error_code& ec) {
        if (ec) {
            FENLO_LOG_DEBUG("Could not write to socket: " + ErrorText(ec));
            close_();
            return;
        }
        // The connection may have been dropped after the write finished but before this handler
        // ran; close_ then emptied the queue and settled the counters.
        if (outgoing_.empty()) {
            return;
        }
        LogData(kTraceChannel, true, outgoing_.front());
        // Both counters give back the size before pop_front frees the string, the same amount that
        // appendLines_ added for it.
        queuedBytes_ -= outgoing_.front().size();
        budget_->total -= outgoing_.front().size();
        outgoing_.pop_front();
        if (!outgoing_.empty()) {
            // Asked before closing_, which Refuse sets too: a refused client goes through the
            // lingering close, one that said EXIT is closed directly.
            startWrite_();
        } else if (refused_) {
            lingerThenClose_();
        } else if (closing_) {
            close_();
        }
    }

    // Closing a socket with unread input resets it, and the client may never see the refusal it
    // was sent: end the sending side, take in what the client still sends, then close.
    void lingerThenClose_() {
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        auto self = shared_from_this();
        socket_.async_read_some(asio::buffer(discard_), [self](const boost::system::error_code& ec, size_t) {
            // Sixteen reads are answered with another round and the seventeenth closes, so a
            // client that keeps sending is cut off after at most 17 * 4096 = 69632 bytes. An
            // error, usually the client's own close, ends it sooner.
            if (ec || ++self->discardedReads_ > 16) {
                self->close_();
            } else {
                self->lingerThenClose_();
            }
        });
    }

    // Can run more than once, since a pending read or write then ends with an error and leads here
    // again. queuedBytes_ is 0 after the first time, so this client's share is taken off the
    // common total only once.
    void close_() {
        open_ = false;
        outgoing_.clear();
        budget_->total -= queuedBytes_;
        queuedBytes_ = 0;
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

    // Atomic because QueueWriteLines reads it on the calling thread. Once true it stays true.
    std::atomic<bool> closing_{false};
    bool refused_ = false;
    std::array<char, 4096> discard_{};
    int discardedReads_ = 0;
    tcp::socket socket_;
    // Its size limit bounds a client's line: when the buffer is full without a line break, the
    // read fails and handleRead_ closes the connection.
    asio::streambuf buffer_;
    // A deque, because push_back leaves the front string in place while a write still reads from
    // it; a growing vector would move it.
    std::deque<std::string> outgoing_;
    // The size of the lines in outgoing_, including the one being written.
    size_t queuedBytes_ = 0;
    // Atomic because Broadcast asks it from other threads. It is false until Start or Refuse, so a
    // connection still waiting for its client gets no events and is not counted as a client.
    std::atomic<bool> open_{false};
    std::shared_ptr<TcpInterfaceBackend> backend_;
    const size_t maxQueuedBytes_;
    std::shared_ptr<TcpInterfaceBudget> budget_;
};

// Holds the server's state and the handlers that run on its I/O thread. The handlers capture a
// bare this, so the object must outlive that thread, which the server's destructor ensures by
// stopping and joining first. Two parts are shared with other threads: connections_ under lock_,
// and the startup result under startupMutex_. The rest needs no lock while only the I/O thread
// uses it.
class TcpInterfaceServerPriv {
public:
    TcpInterfaceServerPriv(const std::string& address, const std::string& port,
                           std::shared_ptr<TcpInterfaceBackend> backend, const TcpInterfaceLimits& limits)
        : address_(address),
          port_(port),
          resolver_(io_),
          acceptor_(io_),
          acceptRetry_(io_),
          listenRetry_(io_),
          refusalReport_(io_),
          backend_(std::move(backend)),
          limits_(limits),
          budget_(std::make_shared<TcpInterfaceBudget>()) {
        budget_->overflow = [this] { shedSlowest_(); };
    }

    // On the I/O thread: while all clients together hold too much, the one with the most
    // waiting goes first.
    void shedSlowest_() {
        // Each round takes one client's bytes off the total. With a limit of 100 and clients
        // holding 70, 50 and 10, the first is dropped, 60 remain and the loop ends.
        while (budget_->total > limits_.maxTotalQueuedBytes) {
            std::shared_ptr<TcpInterfaceConnection> slowest;
            {
                boost::shared_lock<boost::shared_mutex> lock(lock_);
                for (const auto& connection : connections_) {
                    if (connection->IsOpen() &&
                        (!slowest || connection->QueuedBytes() > slowest->QueuedBytes())) {
                        // The shared_ptr keeps the connection alive after the lock is released.
                        slowest = connection;
                    }
                }
            }
            // Nothing is left to free; without this exit the loop would not end.
            if (!slowest || slowest->QueuedBytes() == 0) {
                return;
            }
            LogNotice("Dropping console client " + slowest->Peer() +
                      ", the slowest reader: " + std::to_string(slowest->QueuedBytes()) + " of " +
                      std::to_string(budget_->total) + " bytes waiting for all clients");
            slowest->Drop();
        }
    }

    // A client whose refusal is still being sent is open as well and counts here.
    size_t openConnections_() {
        boost::shared_lock<boost::shared_mutex> lock(lock_);
        return static_cast<size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                 [](const auto& c) { return c->IsOpen(); }));
    }

    void mainThread_() {
        FENLO_LOG_DEBUG("Starting thread");
        // An exception thrown by a handler leaves run(). Entering it again lets the other
        // connections go on, while a normal return means that the loop was stopped or has no work
        // left.
        for (;;) {
            try {
                io_.run();
                break;
            } catch (const std::exception& e) {
                LogErr(std::string("TcpInterfaceServer: Exception in I/O loop: ") + e.what());
            } catch (...) {
                LogErr("TcpInterfaceServer: Unknown exception in I/O loop");
            }
        }
        // A loop that ran out of work before listening never will.
        finishStartup_(0);
        FENLO_LOG_DEBUG("Finished thread");
    }

    void handleResolve_(const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
        const std::string where = address_ + ":" + port_;
        if (ec || results.empty()) {
            // A failed resolve is final: no timer is set, so the loop runs out of work and the
            // thread ends.
            LogErr("Could not resolve " + where + ": " + ErrorText(ec));
            finishStartup_(0);
            return;
        }
        FENLO_LOG_DEBUG("Resolved " + where);
        // Only the first result is used; later attempts to listen reuse it without resolving
        // again.
        endpoint_ = *results.begin();
        listen_();
    }

    // One attempt to open the console port. Each failed step goes to failListen_, which closes the
    // acceptor and calls this again after a delay, so every attempt starts with a fresh socket.
    void listen_() {
        const std::string where = address_ + ":" + port_;
        boost::system::error_code error;
        acceptor_.open(endpoint_.protocol(), error);
        if (error) {
            return failListen_("Could not listen on " + where + ": ", error);
        }
        // Has to come before bind, which is where the system decides whether the address may be
        // taken. A failure is read from errno.
        if (!ClaimListenerAddress(acceptor_.native_handle())) {
            return failListen_("Error setting socket address reusable: ",
                               boost::system::error_code(errno, boost::system::system_category()));
        }
        KeepFromChildren(acceptor_.native_handle());
        acceptor_.bind(endpoint_, error);
        if (error) {
            return failListen_("Could not listen on " + where + ": ", error);
        }
        acceptor_.listen(asio::socket_base::max_listen_connections, error);
        if (error) {
            return failListen_("Could not listen on " + where + ": ", error);
        }
        if (listenFailures_ == 0) {
            LogInfo("TCP interface listening on " + where);
        } else {
            // Worth more than the usual line: the console was missing until now.
            LogNotice("TCP interface listening on " + where);
        }
        listenFailures_ = 0;
        // Asks the socket for its port, since a configured port 0 lets the system choose one.
        finishStartup_(acceptor_.local_endpoint(error).port());
        startAccept_();
    }

    // The agent runs on without its console (logging and the tunnel go on) and takes the port as
    // soon as whoever holds it lets go.
    void failListen_(const std::string& text, const boost::system::error_code& ec) {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        // Told once, and again only when the reason changes: a port held for days must not fill
        // the log.
        if (listenFailures_ == 0 || ec != lastListenError_) {
            LogErr(text + ErrorText(ec));
        } else {
            FENLO_LOG_DEBUG(text + ErrorText(ec));
        }
        if (listenFailures_ == 0) {
            LogErr("Console port " + address_ + ":" + port_ +
                   " is not available (is another agent running?); running without the console, "
                   "trying again every " +
                   DurationText(limits_.listenRetryDelay));
        }
        // Counted only now, because the two checks above ask whether this is the first failure in
        // a row and compare with the reason of the previous one.
        ++listenFailures_;
        lastListenError_ = ec;
        // Releases WaitUntilListening with 0, so a start does not hang on an occupied port. Only
        // the first result is kept, so a later success does not change what that call returns.
        finishStartup_(0);
        listenRetry_.expires_after(limits_.listenRetryDelay);
        listenRetry_.async_wait([this](const boost::system::error_code& timerError) {
            if (!timerError) {
                listen_();
            }
        });
    }

    // The first refusal of a quiet time is logged with its client and reason; the others are
    // counted and summed up once per interval, so a flood of clients cannot flood the log.
    void noteRefusal_(const std::shared_ptr<TcpInterfaceConnection>& connection, const std::string& reason,
                      bool overLimit) {
        // While the timer runs refusals are only counted. With three refusals in one interval the
        // first is logged in full and the report then speaks of "2 more connections".
        if (refusalReportArmed_) {
            ++(overLimit ? refusedOverLimit_ : refusedDenied_);
            return;
        }
        LogNotice("Console connection from " + connection->Peer() + " refused: " + reason);
        armRefusalReport_();
    }

    void armRefusalReport_() {
        refusalReportArmed_ = true;
        refusalReport_.expires_after(limits_.refusalReportInterval);
        refusalReport_.async_wait([this](const boost::system::error_code& ec) {
            if (ec) {
                return;
            }
            // An interval without refusals ends the summing: the next one is logged in full.
            refusalReportArmed_ = reportRefusals_();
            if (refusalReportArmed_) {
                armRefusalReport_();
            }
        });
    }

    // False when there was nothing to report.
    bool reportRefusals_() {
        const size_t refused = refusedDenied_ + refusedOverLimit_;
        if (refused == 0) {
            return false;
        }
        LogNotice("Console refused " + std::to_string(refused) + " more connections: " +
                  std::to_string(refusedDenied_) + " access denied, " + std::to_string(refusedOverLimit_) +
                  " with " + std::to_string(limits_.maxConnections) + " clients connected");
        refusedDenied_ = 0;
        refusedOverLimit_ = 0;
        return true;
    }

    // Puts a connection without a client into the list and waits for one to arrive. Closed
    // connections are also cleaned out here, so they stay in the list until the next accept.
    void startAccept_() {
        auto connection =
            std::make_shared<TcpInterfaceConnection>(io_, backend_, limits_.maxQueuedBytes, budget_);
        {
            // Exclusive, because Broadcast may be walking the list on another thread. The cleaning
            // comes before the push: the new connection is not open yet and would be removed as
            // well.
            boost::unique_lock<boost::shared_mutex> lock(lock_);
            connections_.erase(
                std::remove_if(connections_.begin(), connections_.end(),
                               [](const std::shared_ptr<TcpInterfaceConnection>& c) { return !c->IsOpen(); }),
                connections_.end());
            connections_.push_back(connection);
        }
        acceptor_.async_accept(connection->Socket(), [this, connection](const boost::system::error_code& ec) {
            handleAccept_(connection, ec);
        });
    }

    void handleAccept_(const std::shared_ptr<TcpInterfaceConnection>& connection,
                       const boost::system::error_code& ec) {
        if (ec) {
            // The acceptor was closed or the accept cancelled, so no further accept is started.
            if (ec == asio::error::operation_aborted || !acceptor_.is_open()) {
                FENLO_LOG_DEBUG("Error during accept: " + ErrorText(ec));
                return;
            }
            // Out of file descriptors, say: retrying at once would spin a core and flood the log.
            const auto now = std::chrono::steady_clock::now();
            ++acceptErrors_;
            // Errors in between are only counted. If the retry delay were one second, a ten-second
            // interval would put about ten errors into one line.
            if (now - lastAcceptErrorLog_ >= kAcceptErrorLogInterval) {
                LogNotice("Console cannot accept connections: " + ErrorText(ec) + " (" +
                          std::to_string(acceptErrors_) + " times since the last report); retrying");
                lastAcceptErrorLog_ = now;
                acceptErrors_ = 0;
            }
            acceptRetry_.expires_after(limits_.acceptRetryDelay);
            acceptRetry_.async_wait([this](const boost::system::error_code& timerError) {
                // The acceptor may have been closed while the timer ran.
                if (!timerError && acceptor_.is_open()) {
                    startAccept_();
                }
            });
            return;
        }
        KeepFromChildren(connection->Socket().native_handle());
        try {
            // Access is checked before the number of clients, so a client without access is told
            // just that, even when the console is full.
            const Result<> admitted = backend_->CheckPeer(connection->Socket());
            if (!admitted) {
                noteRefusal_(connection, admitted.error(), false);
                connection->Refuse(kTcpInterfaceAccessDenied, "Access denied");
            } else if (openConnections_() >= limits_.maxConnections) {
                noteRefusal_(connection, std::to_string(limits_.maxConnections) + " clients are connected",
                             true);
                connection->Refuse(kTcpInterfaceTooManyConnections, "Too many connections");
            } else {
                connection->Start();
            }
        } catch (const std::exception& e) {
            LogErr(std::string("TcpInterfaceServer: Exception while greeting a client: ") + e.what());
            // An exception from the check or the greeting costs this one client; accepting goes on
            // below.
            connection->Shutdown();
        }
        // Reached for admitted, refused and failed clients alike, since each accept takes only one
        // client.
        startAccept_();
    }

    // Success, a failed listen, a failed resolve and the end of the I/O loop all report here, and
    // the first one counts. Port 0 stands for a console that is not listening.
    void finishStartup_(uint16_t port) {
        std::lock_guard<std::mutex> lock(startupMutex_);
        if (!startupDone_) {
            startupDone_ = true;
            listeningPort_ = port;
            startupChanged_.notify_all();
        }
    }

    // After the I/O thread has stopped: no handler runs any more.
    void closeAll_() {
        // Reports the refusals counted since the last summary, which the stopped timer would no
        // longer do.
        reportRefusals_();
        refusalReportArmed_ = false;
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        // Still needed without the I/O thread, because another thread may be in Broadcast.
        boost::unique_lock<boost::shared_mutex> lock(lock_);
        for (const auto& connection : connections_) {
            connection->Shutdown();
        }
        connections_.clear();
    }

    std::string address_;
    std::string port_;
    // Declared before the resolver, the acceptor, the connections and the timers: they are built
    // on it and, destroyed in reverse order, go before it.
    asio::io_context io_;
    tcp::resolver resolver_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    // Guards the list itself, not the state of the connections in it.
    boost::shared_mutex lock_;
    std::vector<std::shared_ptr<TcpInterfaceConnection>> connections_;

    asio::steady_timer acceptRetry_;
    static constexpr std::chrono::seconds kAcceptErrorLogInterval{10};
    std::chrono::steady_clock::time_point lastAcceptErrorLog_{};
    size_t acceptErrors_ = 0;

    tcp::endpoint endpoint_;
    asio::steady_timer listenRetry_;
    // Failures in a row; back to 0 once the port is open, so the next trouble is logged in full
    // again.
    size_t listenFailures_ = 0;
    boost::system::error_code lastListenError_;

    asio::steady_timer refusalReport_;
    // True while the report timer runs and refusals are counted instead of logged.
    bool refusalReportArmed_ = false;
    size_t refusedDenied_ = 0;
    size_t refusedOverLimit_ = 0;

    std::shared_ptr<TcpInterfaceBackend> backend_;
    const TcpInterfaceLimits limits_;
    std::shared_ptr<TcpInterfaceBudget> budget_;
    std::mutex startupMutex_;
    std::condition_variable startupChanged_;
    bool startupDone_ = false;
    uint16_t listeningPort_ = 0;
};

namespace {

// Lets the shorter constructor set one limit and keep the defaults of the others.
TcpInterfaceLimits WithMaxQueuedBytes(size_t maxQueuedBytes) {
    TcpInterfaceLimits limits;
    limits.maxQueuedBytes = maxQueuedBytes;
    return limits;
}

}  // namespace

TcpInterfaceServer::TcpInterfaceServer(const std::string& address, const std::string& port,
                                       std::shared_ptr<TcpInterfaceBackend> backend, size_t maxQueuedBytes)
    : TcpInterfaceServer(address, port, std::move(backend), WithMaxQueuedBytes(maxQueuedBytes)) {}

TcpInterfaceServer::TcpInterfaceServer(const std::string& address, const std::string& port,
                                       std::shared_ptr<TcpInterfaceBackend> backend,
                                       const TcpInterfaceLimits& limits)
    : d_(new TcpInterfaceServerPriv(address, port, RequireBackend(std::move(backend)), limits)) {
    TcpInterfaceServerPriv* d = d_.get();
    // Only queued here; the handler runs once StartThread has the I/O loop going. The flags admit
    // numeric addresses and ports only, so no name service is asked.
    d->resolver_.async_resolve(
        address, port, tcp::resolver::numeric_host | tcp::resolver::numeric_service | tcp::resolver::passive,
        [d](const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
            d->handleResolve_(ec, results);
        });
}

TcpInterfaceServer::~TcpInterfaceServer() {
    if (d_->thread_.joinable()) {
        d_->io_.stop();
        d_->thread_.join();
    }
    // Also runs for a server that was never started or was already ended; a second call finds the
    // acceptor closed and the list empty.
    d_->closeAll_();
}

void TcpInterfaceServer::StartThread() {
    if (d_->thread_.joinable()) {
        FENLO_LOG_DEBUG("Cannot start thread, already running");
        return;
    }
    TcpInterfaceServerPriv* d = d_.get();
    d_->thread_ = std::thread([d] { d->mainThread_(); });
}

void TcpInterfaceServer::JoinThread() {
    if (!d_->thread_.joinable()) {
        FENLO_LOG_DEBUG("Cannot join thread, not yet running");
        return;
    }
    // Waits for the I/O loop to end but does not stop it; a waiting accept or a retry timer keeps
    // the loop alive.
    d_->thread_.join();
}

void TcpInterfaceServer::EndThread() {
    if (!d_->thread_.joinable()) {
        FENLO_LOG_DEBUG("Cannot end thread, not yet running");
        return;
    }
    // Stop, join, then close: closeAll_ touches state that belongs to the I/O thread. The
    // io_context is not restarted, so this server does not serve again; TcpInterface builds a new
    // one for each start.
    d_->io_.stop();
    d_->thread_.join();
    d_->closeAll_();
}

void TcpInterfaceServer::Broadcast(int code, const std::string& text) {
    Broadcast(std::vector<TcpInterfaceReply>{{code, text}});
}

void TcpInterfaceServer::Broadcast(const std::vector<TcpInterfaceReply>& lines) {
    // Shared, so several threads can broadcast at once while startAccept_ waits to change the
    // list. Called from another thread, this only queues the lines and does not wait for a slow
    // client.
    boost::shared_lock<boost::shared_mutex> lock(d_->lock_);
    for (const auto& connection : d_->connections_) {
        if (connection->IsOpen()) {
            connection->QueueWriteLines(lines);
        }
    }
}

// Returns the port, or 0 when the first attempt failed. Without StartThread nothing reports a
// result and the call blocks.
uint16_t TcpInterfaceServer::WaitUntilListening() {
    std::unique_lock<std::mutex> lock(d_->startupMutex_);
    // The condition also covers a result that came before this call, when no further notification
    // would follow.
    d_->startupChanged_.wait(lock, [this] { return d_->startupDone_; });
    return d_->listeningPort_;
}

TcpInterface::TcpInterface(std::shared_ptr<ConfigFileSection> section,
                           std::shared_ptr<ConfigFileSection> consoleSection,
                           std::shared_ptr<TcpInterfaceBackend> agent, const TcpInterfaceLimits& limits)
    : section_(std::move(section)),
      consoleSection_(std::move(consoleSection)),
      agent_(std::move(agent)),
      limits_(limits) {}

TcpInterface::~TcpInterface() = default;

void TcpInterface::StartThread() {
    std::lock_guard<std::mutex> lock(serverMutex_);
    if (server_) {
        FENLO_LOG_DEBUG("Cannot start thread, server already created");
        return;
    }
    // Root and the agent's own user may always use the console; an operator may admit one group.
    const std::string group = section_ ? section_->GetValue("allowed_group") : std::string();
    // Where the system cannot name a socket's owner (Wine leaves it unknown), an administrator may
    // turn the check off in the data directory's configuration; loud, and never by default.
    const bool ownerCheck = !consoleSection_ || consoleSection_->GetValue("owner_check") != "off";
    if (!ownerCheck) {
        LogErr("Console owner check is off: any local process may use the console");
    }
    server_ = std::make_shared<TcpInterfaceServer>(
        kTcpInterfaceAddress, kTcpInterfacePort, std::make_shared<GuardedBackend>(agent_, group, ownerCheck),
        limits_);
    server_->StartThread();
}

void TcpInterface::JoinThread() {
    std::shared_ptr<TcpInterfaceServer> server;
    {
        std::lock_guard<std::mutex> lock(serverMutex_);
        server = server_;
    }
    if (!server) {
        FENLO_LOG_DEBUG("Cannot join thread, server not yet created");
        return;
    }
    // Joined without the lock, so that events keep flowing while the server runs.
    server->JoinThread();
    std::lock_guard<std::mutex> lock(serverMutex_);
    // EndThread may have taken this server out during the join and StartThread may have put in a
    // new one, which must stay.
    if (server_ == server) {
        server_.reset();
    }
}

void TcpInterface::EndThread() {
    std::shared_ptr<TcpInterfaceServer> server;
    {
        std::lock_guard<std::mutex> lock(serverMutex_);
        // Taken out first, so later events find no server, and the join below runs without the
        // lock: an I/O thread waiting for serverMutex_ would otherwise never end.
        server.swap(server_);
    }
    if (!server) {
        FENLO_LOG_DEBUG("Cannot join thread, server not yet created");
        return;
    }
    server->EndThread();
}

bool TcpInterface::WaitUntilListening() {
    std::shared_ptr<TcpInterfaceServer> server;
    {
        std::lock_guard<std::mutex> lock(serverMutex_);
        server = server_;
    }
    // Asked outside the lock, as the wait may last. The answer is false as well when no server
    // exists.
    return server && server->WaitUntilListening() != 0;
}

void TcpInterface::ProcessEvent(const std::string& component, const std::string& event,
                                const std::vector<std::string>& args) {
    std::shared_ptr<TcpInterfaceServer> server;
    {
        std::lock_guard<std::mutex> lock(serverMutex_);
        // The copy keeps the server alive during the broadcast even if EndThread takes it out
        // meanwhile, and the lock is not held while lines are queued.
        server = server_;
    }
    if (server) {
        server->Broadcast(TcpInterfaceEventReplies(component, event, args));
    }
}

std::string TcpInterface::GetHelp() {
    return "Allows access to the agent via TCP interface\n";
}

}  // namespace Fenlo
