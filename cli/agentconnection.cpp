#include "agentconnection.h"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <thread>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace FenloCtl {
namespace {

// Everything but Run() executes on the I/O thread, so the socket and the queue need no lock.
class InteractiveSession {
public:
    InteractiveSession(std::ostream& out, std::chrono::milliseconds closeWait)
        : socket_(io_), closeTimer_(io_), out_(out), closeWait_(closeWait) {}

    void Run(const std::string& address, const std::string& port, std::istream& in) {
        auto guard = asio::make_work_guard(io_);
        std::thread ioThread([this] { io_.run(); });
        tcp::resolver::results_type endpoints;
        try {
            tcp::resolver resolver(io_);
            endpoints = resolver.resolve(address, port);
        } catch (...) {
            guard.reset();
            io_.stop();
            ioThread.join();
            throw;
        }
        asio::post(io_, [this, endpoints] {
            asio::async_connect(
                socket_, endpoints,
                [this](const boost::system::error_code& ec, const tcp::endpoint&) { handleConnect_(ec); });
        });

        // A tied stream would flush `out` from this thread while the I/O thread writes to it.
        in.tie(nullptr);
        std::string line;
        while (std::getline(in, line)) {
            // Shared so that the buffer outlives the write that uses it.
            auto data = std::make_shared<std::string>(line + "\n");
            asio::post(io_, [this, data] { queueWrite_(data); });
        }
        asio::post(io_, [this] { endInput_(); });
        guard.reset();
        ioThread.join();
    }

private:
    void handleConnect_(const boost::system::error_code& ec) {
        if (ec || closed_) {
            close_();
            return;
        }
        connected_ = true;
        startRead_();
        if (!outgoing_.empty()) {
            startWrite_();
        } else if (inputEnded_) {
            finish_();
        }
    }

    void startRead_() {
        socket_.async_read_some(asio::buffer(buffer_),
                                [this](const boost::system::error_code& ec, size_t length) {
                                    if (ec) {
                                        close_();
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
        if (connected_ && outgoing_.size() == 1) {
            startWrite_();
        }
    }

    void startWrite_() {
        asio::async_write(socket_, asio::buffer(*outgoing_.front()),
                          [this](const boost::system::error_code& ec, size_t) { handleWrite_(ec); });
    }

    void handleWrite_(const boost::system::error_code& ec) {
        if (ec || closed_) {
            close_();
            return;
        }
        outgoing_.pop_front();
        if (!outgoing_.empty()) {
            startWrite_();
        } else if (inputEnded_) {
            finish_();
        }
    }

    // Lines read before the end of input still go out, once connected, before the shutdown.
    void endInput_() {
        inputEnded_ = true;
        if (outgoing_.empty()) {
            finish_();
        }
    }

    // Ends the sending side; the agent closes its end after answering, which ends the reading.
    void finish_() {
        if (closed_ || !connected_) {
            close_();
            return;
        }
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        if (ec) {
            close_();
            return;
        }
        closeTimer_.expires_after(closeWait_);
        closeTimer_.async_wait([this](const boost::system::error_code& error) {
            if (!error) {
                close_();
            }
        });
    }

    void close_() {
        if (closed_) {
            return;
        }
        closed_ = true;
        outgoing_.clear();
        closeTimer_.cancel();
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    asio::io_context io_;
    tcp::socket socket_;
    asio::steady_timer closeTimer_;
    std::ostream& out_;
    const std::chrono::milliseconds closeWait_;
    std::array<char, 1024> buffer_{};
    std::deque<std::shared_ptr<std::string>> outgoing_;
    bool connected_ = false;
    bool inputEnded_ = false;
    bool closed_ = false;
};

}  // namespace

void SendLine(const std::string& address, const std::string& port, const std::string& line,
              std::chrono::milliseconds closeWait) {
    asio::io_context io;
    tcp::resolver resolver(io);
    tcp::socket socket(io);
    asio::connect(socket, resolver.resolve(address, port));
    asio::write(socket, asio::buffer(line + "\n"));
    socket.shutdown(tcp::socket::shutdown_send);

    // Discards the agent's lines until it closes its end, or until the wait is over.
    asio::steady_timer timer(io, closeWait);
    std::array<char, 1024> discard{};
    std::function<void()> drain = [&] {
        socket.async_read_some(asio::buffer(discard), [&](const boost::system::error_code& ec, size_t) {
            if (ec) {
                timer.cancel();
            } else {
                drain();
            }
        });
    };
    drain();
    timer.async_wait([&](const boost::system::error_code& ec) {
        if (!ec) {
            boost::system::error_code ignored;
            socket.cancel(ignored);
        }
    });
    io.run();

    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close();
}

void RunInteractiveSession(const std::string& address, const std::string& port, std::istream& in,
                           std::ostream& out, std::chrono::milliseconds closeWait) {
    InteractiveSession session(out, closeWait);
    session.Run(address, port, in);
}

void TcpAgentLink::Send(const std::string& address, const std::string& port, const std::string& line) {
    SendLine(address, port, line);
}

void TcpAgentLink::RunInteractive(const std::string& address, const std::string& port, std::istream& in,
                                  std::ostream& out) {
    RunInteractiveSession(address, port, in, out);
}

}  // namespace FenloCtl
