/*
 * Opens a TCP connection to an agent, checks its greeting, and then exchanges lines either one
 * call at a time or as an interactive session. Connecting, reading and closing start an
 * asynchronous operation and run the io_context until it ends or a deadline passes, so they look
 * blocking to the caller. Bytes received beyond the greeting stay in a shared buffer that later
 * reads take first. The interactive session borrows the same socket, buffer and io_context, runs
 * them on a thread of its own and leaves only the input loop to the calling thread.
 */
#include "agentconnection.h"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <functional>
#include <ostream>
#include <thread>

#include "consolerights.h"
#include "inputlines.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace FenloCtl {
namespace {

// Event arguments are free text; a line this long is no console line any more.
constexpr size_t kMaxLineLength = 65536;
constexpr size_t kMaxQuotedLength = 60;

// The remainder is added to 1000 and the leading 1 cut off, which keeps its zeros: 1050 ms gives
// "1050", then "050", then "05" without trailing zeros, so "1.05". 2000 ms gives plain "2".
std::string FormatSeconds(std::chrono::milliseconds wait) {
    std::string text = std::to_string(wait.count() / 1000);
    if (wait.count() % 1000 != 0) {
        const std::string millis = std::to_string(1000 + wait.count() % 1000).substr(1);
        text += "." + millis.substr(0, millis.find_last_not_of('0') + 1);
    }
    return text;
}

// A foreign peer's first line, safe to show on a terminal.
std::string Printable(const std::string& text) {
    // Every byte outside printable ASCII becomes a question mark, so control characters and escape
    // sequences never reach the terminal.
    std::string shown;
    for (char c : text) {
        shown += c >= ' ' && c <= '~' ? c : '?';
        if (shown.size() == kMaxQuotedLength) {
            return shown + "...";
        }
    }
    return shown;
}

// The connect error with the address tried and what it means for the operator first.
class ConnectFailure : public boost::system::system_error {
public:
    // The base is built first and its what() is called by qualified name, because the override
    // reads text_, which does not exist yet. The error code stays available through code().
    ConnectFailure(const boost::system::error_code& ec, const std::string& sentence)
        : boost::system::system_error(ec, "connect"), text_(sentence + " (" + system_error::what() + ")") {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

}  // namespace

struct AgentConnection::Priv {
    explicit Priv(std::chrono::milliseconds wait) : socket(io), buffer(kMaxLineLength), closeWait(wait) {}

    // Runs the pending operations until they are done or the deadline passes; then `onTimeOut`
    // aborts them, so their handlers have run when this returns.
    void RunUntil(Clock::time_point deadline, const std::function<void()>& onTimeOut) {
        // An io_context that ran out of work stays stopped, and without restart() the next run
        // would return at once without running a handler.
        io.restart();
        io.run_until(deadline);
        // Not stopped means an operation is still pending at the deadline. The second run() is
        // needed because the handlers write to local variables of the caller, which are gone once
        // it returns.
        if (!io.stopped()) {
            onTimeOut();
            io.run();
        }
    }

    void CancelSocket() {
        boost::system::error_code ignored;
        socket.cancel(ignored);
    }

    // One line as received, line end included; operation_aborted when the deadline passed.
    boost::system::error_code ReadRawLine(std::string& raw, Clock::time_point deadline) {
        boost::system::error_code result = asio::error::would_block;
        size_t length = 0;
        // The read may fetch more than one line. Only the first length bytes are consumed, so the
        // rest stays in buffer for the next call, as does a partial line when the deadline passes.
        asio::async_read_until(socket, buffer, '\n', [&](const boost::system::error_code& ec, size_t n) {
            result = ec;
            length = n;
        });
        RunUntil(deadline, [this] { CancelSocket(); });
        if (!result) {
            const auto begin = asio::buffers_begin(buffer.data());
            raw.assign(begin, begin + static_cast<std::ptrdiff_t>(length));
            buffer.consume(length);
        }
        return result;
    }

    // The wait applies to the connect and to the greeting separately, so both together can take
    // twice as long. Resolving the name is a blocking call outside either limit.
    void Connect(const std::string& address, const std::string& port, std::chrono::milliseconds wait) {
        tcp::resolver resolver(io);
        const auto endpoints = resolver.resolve(address, port);
        boost::system::error_code result = asio::error::would_block;
        asio::async_connect(socket, endpoints,
                            [&](const boost::system::error_code& ec, const tcp::endpoint&) { result = ec; });
        // Closing, unlike cancelling, also keeps the connect from trying the next endpoint.
        RunUntil(Clock::now() + wait, [this] {
            boost::system::error_code ignored;
            socket.close(ignored);
        });
        const std::string where = address + ":" + port;
        // Only the time-out closes the socket here, so an aborted connect is reported as timed
        // out.
        if (result == asio::error::operation_aborted) {
            throw ConnectFailure(asio::error::timed_out,
                                 "No agent answered on " + where + " within " + FormatSeconds(wait) + " s");
        }
        if (result == asio::error::connection_refused) {
            throw ConnectFailure(result, "No agent is listening on " + where);
        }
        if (result) {
            throw ConnectFailure(result, "Cannot reach the agent at " + where);
        }

        const std::string target = "No agent at " + address + ":" + port + ": the peer ";
        // The greeting is kept with its line end as well, because an interactive session copies
        // the received bytes unchanged to its output.
        const boost::system::error_code ec = ReadRawLine(greetingBytes, Clock::now() + wait);
        if (ec == asio::error::operation_aborted) {
            throw NotTheAgent(target + "sent no greeting within " + FormatSeconds(wait) + " s.");
        }
        if (ec == asio::error::eof) {
            throw NotTheAgent(target + "closed the connection without a greeting.");
        }
        // The read ends with not_found when buffer is full, at kMaxLineLength bytes, and still
        // holds no newline.
        if (ec == asio::error::not_found) {
            throw NotTheAgent(target + "sent no line of text.");
        }
        if (ec) {
            throw boost::system::system_error(ec, "read");
        }
        // For a line of nothing but line ends the search gives npos, and npos + 1 is 0, so the
        // greeting becomes empty and fails the check for 101 below.
        greeting = greetingBytes.substr(0, greetingBytes.find_last_not_of("\r\n") + 1);
        if (greeting.compare(0, 4, "414 ") == 0) {
            const std::string hint = AccessDeniedHint();
            throw AccessDenied(Printable(greeting) + (hint.empty() ? "" : "\n" + hint));
        }
        if (greeting.compare(0, 4, "101 ") != 0) {
            throw NotTheAgent(target + "greeted with \"" + Printable(greeting) + "\".");
        }
    }

    asio::io_context io;
    // Declared after io so that it is destroyed before the io_context it belongs to.
    tcp::socket socket;
    asio::streambuf buffer;
    const std::chrono::milliseconds closeWait;
    std::string greeting;
    std::string greetingBytes;
};

AgentConnection::AgentConnection(const std::string& address, const std::string& port,
                                 std::chrono::milliseconds greetingWait, std::chrono::milliseconds closeWait)
    : priv_(std::make_unique<Priv>(closeWait)) {
    // A throw from here means there is no object: priv_ is released, and with it the socket, but
    // the destructor does not run.
    priv_->Connect(address, port, greetingWait);
}

// Closes at once, without the wait for the agent's remaining output that Close() has.
AgentConnection::~AgentConnection() {
    boost::system::error_code ignored;
    priv_->socket.close(ignored);
}

const std::string& AgentConnection::Greeting() const {
    return priv_->greeting;
}

// Blocks until the whole line is handed to the system, with no deadline, and throws system_error
// on failure.
void AgentConnection::WriteLine(const std::string& line) {
    asio::write(priv_->socket, asio::buffer(line + "\n"));
}

// Sets line only for kLine. After kTimedOut the connection is still open and a later call goes on
// with the same line.
ReadResult AgentConnection::ReadLine(std::string& line, Clock::time_point deadline) {
    std::string raw;
    const boost::system::error_code ec = priv_->ReadRawLine(raw, deadline);
    if (ec == asio::error::operation_aborted) {
        return ReadResult::kTimedOut;
    }
    if (ec == asio::error::eof) {
        return ReadResult::kClosed;
    }
    if (ec) {
        throw boost::system::system_error(ec, "read");
    }
    line = raw.substr(0, raw.find_last_not_of("\r\n") + 1);
    return ReadResult::kLine;
}

void AgentConnection::Close() {
    Priv& p = *priv_;
    if (!p.socket.is_open()) {
        return;
    }
    boost::system::error_code ec;
    // Ending only the sending side tells the agent that no more input comes while its answers can
    // still arrive. If this fails, the loop below is skipped.
    p.socket.shutdown(tcp::socket::shutdown_send, ec);
    // Discards the agent's lines until it closes its end, or until the wait is over.
    const Clock::time_point deadline = Clock::now() + p.closeWait;
    std::array<char, 1024> discard{};
    while (!ec) {
        ec = asio::error::would_block;
        p.socket.async_read_some(asio::buffer(discard),
                                 [&](const boost::system::error_code& error, size_t) { ec = error; });
        // All rounds share one deadline, so an agent that keeps sending cannot prolong the
        // closing. The loop ends with eof or with the aborted read.
        p.RunUntil(deadline, [&p] { p.CancelSocket(); });
    }
    p.socket.shutdown(tcp::socket::shutdown_both, ec);
    p.socket.close(ec);
}

namespace {

// Everything but Run() executes on the I/O thread, so the socket and the queue need no lock.
class InteractiveSession {
public:
    InteractiveSession(AgentConnection::Priv& connection, InputLines& in, std::ostream& out,
                       std::chrono::milliseconds closeWait)
        : io_(connection.io),
          socket_(connection.socket),
          received_(connection.buffer),
          greetingBytes_(connection.greetingBytes),
          closeTimer_(io_),
          in_(in),
          out_(out),
          closeWait_(closeWait) {}

    // Returns when the I/O thread has no work left, and throws the first failure recorded there.
    // The output is written here only before that thread starts; afterwards the read handler alone
    // writes it.
    void Run() {
        // The bytes the greeting check has read are the first of the copy.
        out_ << greetingBytes_
             << std::string(asio::buffers_begin(received_.data()), asio::buffers_end(received_.data()));
        received_.consume(received_.size());
        out_.flush();

        io_.restart();
        // Keeps io_.run() from returning while the user has typed nothing and no operation is
        // pending.
        auto guard = asio::make_work_guard(io_);
        std::thread ioThread([this] { io_.run(); });
        asio::post(io_, [this] { startRead_(); });
        std::string line;
        while (in_.Next(line)) {
            // Shared so that the buffer outlives the write that uses it.
            auto data = std::make_shared<std::string>(line + "\n");
            asio::post(io_, [this, data] { queueWrite_(data); });
        }
        // Posted after the last line, so it runs behind every queueWrite_() of this loop.
        asio::post(io_, [this] { endInput_(); });
        guard.reset();
        // failure_ belongs to the I/O thread until the join, so it must not be read earlier.
        ioThread.join();
        if (failure_) {
            throw boost::system::system_error(failure_, failedOperation_);
        }
    }

private:
    // Each handler starts the next read only after writing out buffer_, so one read at a time uses
    // it.
    void startRead_() {
        socket_.async_read_some(
            asio::buffer(buffer_), [this](const boost::system::error_code& ec, size_t length) {
                if (ec) {
                    // The agent's orderly closing (after EXIT, or when it stops) ends the session.
                    fail_(ec == asio::error::eof ? boost::system::error_code() : ec, "read");
                    return;
                }
                out_.write(buffer_.data(), static_cast<std::streamsize>(length));
                out_.flush();
                startRead_();
            });
    }

    void queueWrite_(const std::shared_ptr<std::string>& data) {
        if (closed_) {
            return;
        }
        outgoing_.push_back(data);
        // A size of 1 means no write was running. With a second line the size is 2, and
        // handleWrite_() starts it when the first is done; overlapping async_write calls could mix
        // their bytes.
        if (outgoing_.size() == 1) {
            startWrite_();
        }
    }

    void startWrite_() {
        asio::async_write(socket_, asio::buffer(*outgoing_.front()),
                          [this](const boost::system::error_code& ec, size_t) { handleWrite_(ec); });
    }

    void handleWrite_(const boost::system::error_code& ec) {
        // A write can succeed and still have its handler run after close_() emptied the queue;
        // pop_front() would then hit an empty deque.
        if (ec || closed_) {
            fail_(ec, "write");
            return;
        }
        outgoing_.pop_front();
        if (!outgoing_.empty()) {
            startWrite_();
        } else if (inputEnded_) {
            finish_();
        }
    }

    // Lines read before the end of input still go out before the shutdown.
    void endInput_() {
        inputEnded_ = true;
        // With lines still queued, handleWrite_() calls finish_() after the last of them.
        if (outgoing_.empty()) {
            finish_();
        }
    }

    // Ends the sending side; the agent closes its end after answering, which ends the reading.
    void finish_() {
        if (closed_) {
            return;
        }
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        if (ec) {
            fail_(ec, "shutdown");
            return;
        }
        closeTimer_.expires_after(closeWait_);
        // If the agent has not closed its end in time, the session ends without an error.
        // Cancelling the timer in close_() arrives here as an error and does nothing.
        closeTimer_.async_wait([this](const boost::system::error_code& error) {
            if (!error) {
                close_();
            }
        });
    }

    // Only the first failure is reported; the aborted operations that the closing causes are not.
    void fail_(const boost::system::error_code& ec, const char* operation) {
        if (closed_) {
            return;
        }
        if (ec != asio::error::operation_aborted) {
            failure_ = ec;
            failedOperation_ = operation;
        }
        close_();
    }

    void close_() {
        if (closed_) {
            return;
        }
        // Set before the socket is closed, so the handlers of the aborted read and write find it
        // and leave failure_ alone.
        closed_ = true;
        outgoing_.clear();
        closeTimer_.cancel();
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        // Nothing more can be sent: the input is no longer waited for.
        in_.Stop();
    }

    asio::io_context& io_;
    tcp::socket& socket_;
    asio::streambuf& received_;
    const std::string& greetingBytes_;
    asio::steady_timer closeTimer_;
    InputLines& in_;
    std::ostream& out_;
    const std::chrono::milliseconds closeWait_;
    std::array<char, 1024> buffer_{};
    // The front element is the one being written; the others wait in input order.
    std::deque<std::shared_ptr<std::string>> outgoing_;
    bool inputEnded_ = false;
    bool closed_ = false;
    boost::system::error_code failure_;
    const char* failedOperation_ = "";
};

}  // namespace

void RunInteractiveSession(const std::string& address, const std::string& port, InputLines& in,
                           std::ostream& out, std::chrono::milliseconds greetingWait,
                           std::chrono::milliseconds closeWait) {
    AgentConnection connection(address, port, greetingWait, closeWait);
    // Declared after the connection because it holds references into it.
    InteractiveSession session(*connection.priv_, in, out, closeWait);
    session.Run();
}

std::unique_ptr<AgentSession> TcpAgentLink::Open(const std::string& address, const std::string& port) {
    return std::make_unique<AgentConnection>(address, port);
}

void TcpAgentLink::RunInteractive(const std::string& address, const std::string& port, std::ostream& out) {
    InputLines in(inputFd_);
    RunInteractiveSession(address, port, in, out);
}

}  // namespace FenloCtl
