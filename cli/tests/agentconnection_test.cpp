#include "agentconnection.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <istream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <thread>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace FenloCtl {
namespace {

// A one-connection peer on a free loopback port.
class TestAgent {
public:
    TestAgent() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), socket_(io_) {}

    std::string Port() const { return std::to_string(acceptor_.local_endpoint().port()); }
    void Accept() { acceptor_.accept(socket_); }
    void Write(const std::string& text) { asio::write(socket_, asio::buffer(text)); }
    void Write(const std::string& text, boost::system::error_code& ec) {
        asio::write(socket_, asio::buffer(text), ec);
    }
    std::string ReadLine() {
        const size_t n = asio::read_until(socket_, buffer_, '\n');
        std::string line(asio::buffers_begin(buffer_.data()), asio::buffers_begin(buffer_.data()) + n);
        buffer_.consume(n);
        return line;
    }
    // Everything up to the peer's end of stream.
    std::string ReadAll() {
        boost::system::error_code ec;
        return ReadAll(ec);
    }
    std::string ReadAll(boost::system::error_code& ec) {
        asio::read(socket_, buffer_, ec);
        std::string all(asio::buffers_begin(buffer_.data()), asio::buffers_end(buffer_.data()));
        buffer_.consume(buffer_.size());
        return all;
    }
    void Close() { socket_.close(); }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    tcp::socket socket_;
    asio::streambuf buffer_;
};

std::string UnusedPort() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return std::to_string(acceptor.local_endpoint().port());
}

// Input that the test feeds piece by piece, like a console.
class FedInput : public std::streambuf {
public:
    void Feed(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ += text;
        changed_.notify_all();
    }
    void End() {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

protected:
    int_type underflow() override {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !pending_.empty() || ended_; });
        if (pending_.empty()) {
            return traits_type::eof();
        }
        current_ = pending_;
        pending_.clear();
        setg(&current_[0], &current_[0], &current_[0] + current_.size());
        return traits_type::to_int_type(current_[0]);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string pending_;
    std::string current_;
    bool ended_ = false;
};

// Output written by the session's I/O thread and awaited by the test.
class WatchedOutput : public std::streambuf {
public:
    void WaitFor(const std::string& text) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return written_.find(text) != std::string::npos; });
    }
    std::string Text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return written_;
    }

protected:
    std::streamsize xsputn(const char* data, std::streamsize n) override {
        std::lock_guard<std::mutex> lock(mutex_);
        written_.append(data, static_cast<size_t>(n));
        changed_.notify_all();
        return n;
    }
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            const char ch = traits_type::to_char_type(c);
            xsputn(&ch, 1);
        }
        return traits_type::not_eof(c);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string written_;
};

TEST(FenloCtlSendLine, DeliversExactlyOneLineAndClosesAfterTheAgentWithoutAReset) {
    TestAgent agent;
    std::string received;
    boost::system::error_code end;
    boost::system::error_code reply;
    std::thread peer([&] {
        agent.Accept();
        agent.Write("101 greeting\r\n103 Type HELP for help\r\n");
        received = agent.ReadAll(end);
        agent.Write("201 Command dispatched\r\n", reply);
        agent.Close();
    });
    SendLine("127.0.0.1", agent.Port(), "CMD apiclient \"register 0000-0000-0000-0000-0000\"");
    peer.join();
    EXPECT_EQ(received, "CMD apiclient \"register 0000-0000-0000-0000-0000\"\n");
    EXPECT_EQ(end, asio::error::eof);
    // The client stays until the agent is done: a reset here could make the agent drop the line.
    EXPECT_FALSE(reply) << reply.message();
}

TEST(FenloCtlSendLine, StopsWaitingForTheAgentToCloseAfterTheCloseWait) {
    TestAgent agent;
    std::string line;
    std::thread peer([&] {
        agent.Accept();
        line = agent.ReadLine();
    });
    SendLine("127.0.0.1", agent.Port(), "CMD apiclient \"unregister\"", std::chrono::milliseconds(20));
    peer.join();
    EXPECT_EQ(line, "CMD apiclient \"unregister\"\n");
}

TEST(FenloCtlSendLine, ThrowsTheConnectErrorWhenNoAgentListens) {
    const std::string port = UnusedPort();
    try {
        SendLine("127.0.0.1", port, "x");
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::system::errc::connection_refused);
    }
}

TEST(FenloCtlSendLine, ThrowsTheResolverErrorForANonNumericPort) {
    EXPECT_THROW(SendLine("127.0.0.1", "no-such-service-name", "x"), boost::system::system_error);
}

TEST(FenloCtlInteractive, CopiesTheAgentsBytesUnchangedAndSendsEachInputLine) {
    TestAgent agent;
    FedInput input;
    std::istream in(&input);
    WatchedOutput output;
    std::ostream out(&output);
    const std::string greeting = "101 v (x)\r\n103 Type HELP for help\r\n";
    std::string firstLine;
    std::string secondLine;
    std::string rest;
    std::thread peer([&] {
        agent.Accept();
        agent.Write(greeting);
        firstLine = agent.ReadLine();
        agent.Write("103 a\r\n\x01partial");
        secondLine = agent.ReadLine();
        agent.Write(" line\r\n102 Bye\r\n");
        rest = agent.ReadAll();
        agent.Close();
    });
    std::thread session([&] { RunInteractiveSession("127.0.0.1", agent.Port(), in, out); });

    output.WaitFor(greeting);
    input.Feed("HELP\n");
    output.WaitFor("partial");
    input.Feed("EXIT\r\n");
    output.WaitFor("102 Bye\r\n");
    input.End();
    session.join();
    peer.join();

    EXPECT_EQ(firstLine, "HELP\n");
    EXPECT_EQ(secondLine, "EXIT\r\n");
    EXPECT_EQ(rest, "");
    EXPECT_EQ(output.Text(), greeting + "103 a\r\n\x01partial line\r\n102 Bye\r\n");
}

TEST(FenloCtlInteractive, SendsEveryLineReadBeforeTheInputEndsThenCloses) {
    TestAgent agent;
    std::string received;
    std::thread peer([&] {
        agent.Accept();
        received = agent.ReadAll();
        agent.Close();
    });
    std::istringstream in("STAT\nHELP CMD\nEXIT\n");
    std::ostringstream out;
    RunInteractiveSession("127.0.0.1", agent.Port(), in, out);
    peer.join();
    EXPECT_EQ(received, "STAT\nHELP CMD\nEXIT\n");
}

TEST(FenloCtlInteractive, AfterTheInputEndsCopiesTheAgentsLastLinesUntilItCloses) {
    TestAgent agent;
    std::string line;
    std::thread peer([&] {
        agent.Accept();
        agent.Write("101 v\r\n");
        line = agent.ReadLine();
        agent.ReadAll();
        agent.Write("103 after the end of input\r\n");
        agent.Close();
    });
    std::istringstream in("HELP\n");
    WatchedOutput output;
    std::ostream out(&output);
    RunInteractiveSession("127.0.0.1", agent.Port(), in, out);
    peer.join();
    EXPECT_EQ(line, "HELP\n");
    EXPECT_EQ(output.Text(), "101 v\r\n103 after the end of input\r\n");
}

TEST(FenloCtlInteractive, StopsWaitingForTheAgentToCloseAfterTheCloseWait) {
    TestAgent agent;
    std::string line;
    std::thread peer([&] {
        agent.Accept();
        line = agent.ReadLine();
    });
    std::istringstream in("HELP\n");
    std::ostringstream out;
    RunInteractiveSession("127.0.0.1", agent.Port(), in, out, std::chrono::milliseconds(20));
    peer.join();
    EXPECT_EQ(line, "HELP\n");
}

TEST(FenloCtlInteractive, EndsQuietlyWithTheInputWhenTheAgentIsGone) {
    std::istringstream in("HELP\nEXIT\n");
    std::ostringstream out;
    RunInteractiveSession("127.0.0.1", UnusedPort(), in, out);
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(in.eof());
}

TEST(FenloCtlInteractive, DropsInputAfterTheAgentClosed) {
    TestAgent agent;
    FedInput input;
    std::istream in(&input);
    WatchedOutput output;
    std::ostream out(&output);
    std::thread peer([&] {
        agent.Accept();
        agent.Write("102 Bye\r\n");
        agent.Close();
    });
    std::thread session([&] { RunInteractiveSession("127.0.0.1", agent.Port(), in, out); });
    output.WaitFor("102 Bye\r\n");
    peer.join();
    input.Feed("HELP\n");
    input.End();
    session.join();
    EXPECT_EQ(output.Text(), "102 Bye\r\n");
}

TEST(FenloCtlInteractive, ThrowsWhenTheAddressCannotBeResolved) {
    std::istringstream in("HELP\n");
    std::ostringstream out;
    EXPECT_THROW(RunInteractiveSession("127.0.0.1", "no-such-service-name", in, out),
                 boost::system::system_error);
}

}  // namespace
}  // namespace FenloCtl
