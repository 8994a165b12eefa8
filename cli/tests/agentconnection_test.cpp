/*
 * Exercises AgentConnection, RunInteractiveSession and InputLines over real loopback sockets and
 * pipes. In the tests with a peer, TestAgent plays the agent on a thread of its own, following a
 * fixed script of writes and reads. What that thread records is checked only after join, which
 * makes the plain strings safe to share. Where the order between both sides matters, a test waits
 * for output, for a condition variable or for the end of the stream instead of sleeping.
 */
#include "agentconnection.h"
#include "consolerights.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <thread>

#include "inputlines.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace FenloCtl {
namespace {

const std::string kGreeting = "101 v (x)\r\n103 Type HELP for help\r\n";

// A one-connection peer on a free loopback port.
class TestAgent {
public:
    // Port 0 lets the system pick a free port. The acceptor listens from construction on, so a
    // client may connect before the peer thread has reached Accept.
    TestAgent() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), socket_(io_) {}

    std::string Port() const { return std::to_string(acceptor_.local_endpoint().port()); }
    void Accept() { acceptor_.accept(socket_); }
    void Write(const std::string& text) { asio::write(socket_, asio::buffer(text)); }
    // Reports a failed write through ec. The throwing overload would end the whole process if its
    // exception left the peer thread.
    void Write(const std::string& text, boost::system::error_code& ec) {
        asio::write(socket_, asio::buffer(text), ec);
    }
    std::string ReadLine() {
        // read_until may take in more than one line; n counts up to and including the line feed,
        // and only that part is consumed, so the rest waits for the next read.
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
        // Reads until an error stops it; the client's orderly end of sending shows up as eof in
        // ec. Bytes left over from ReadLine are part of the result.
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

// Binds a port to learn a free number and releases it on return, so that a connect to it is
// expected to be refused.
std::string UnusedPort() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return std::to_string(acceptor.local_endpoint().port());
}

// Standard input as the program sees it: a file descriptor, fed piece by piece.
class InputPipe {
public:
    InputPipe() {
        if (pipe(fds_) != 0) {
            throw std::runtime_error("pipe");
        }
    }
    ~InputPipe() {
        close(fds_[0]);
        End();
    }
    int ReadEnd() const { return fds_[0]; }
    void Feed(const std::string& text) {
        // ASSERT_EQ leaves only this function on failure, not the calling test. The short texts
        // fit in the pipe's buffer, so a test can feed before anything reads.
        ASSERT_EQ(write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void End() {
        // The mark -1 lets a test end the input early and the destructor call End again without
        // closing a descriptor twice.
        if (fds_[1] >= 0) {
            close(fds_[1]);
            fds_[1] = -1;
        }
    }

private:
    int fds_[2];
};

// Output written by the session's I/O thread and awaited by the test.
class WatchedOutput : public std::streambuf {
public:
    void WaitFor(const std::string& text) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Searches everything written so far, so text that arrived before the call counts as well.
        // There is no time limit: missing text makes the test hang instead of fail.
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
    // The buffer has no put area, so single characters arrive here and go through xsputn to get
    // the same lock and wake-up. For eof nothing is written, and not_eof still reports success.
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

TEST(FenloCtlAgentConnection, AcceptsOnlyAPeerThatGreetsWithA101Line) {
    struct Case {
        std::string sent;
        bool closes;
        std::string error;  // after "No agent at 127.0.0.1:<port>: the peer "
    };
    // An empty error means that the peer must be accepted. The SSH line has 8 + 2 + 70 = 80
    // characters; the expected quote keeps 8 + 2 + 50 = 60 of them, shows both control bytes as
    // question marks and adds three dots. A bare "101" without a line end does not count as a
    // greeting.
    const std::vector<Case> cases = {
        {kGreeting, false, ""},
        {"101 v\n", false, ""},
        {"HTTP/1.1 400 Bad Request\r\n\r\n", true, "greeted with \"HTTP/1.1 400 Bad Request\"."},
        {"SSH-2.0-\x01\x7f" + std::string(70, 'x') + "\n", false,
         "greeted with \"SSH-2.0-??" + std::string(50, 'x') + "...\"."},
        {"101", true, "closed the connection without a greeting."},
        {"", false, "sent no greeting within 0.2 s."},
    };
    for (const Case& c : cases) {
        TestAgent agent;
        std::thread peer([&] {
            agent.Accept();
            agent.Write(c.sent);
            if (c.closes) {
                agent.Close();
            } else {
                // Holds the socket open until the client closes, so that the end of the connection
                // cannot be taken for the peer's doing.
                agent.ReadAll();
            }
        });
        try {
            // The 200 ms are the wait for the greeting that the last case reports as 0.2 s; the 20
            // ms limit the wait in Close.
            AgentConnection connection("127.0.0.1", agent.Port(), 200ms, 20ms);
            // Reached only when the constructor accepted the peer, which is right just for the
            // cases without an error.
            EXPECT_EQ(c.error, "") << c.sent;
            EXPECT_EQ(connection.Greeting(), c.sent.substr(0, c.sent.find_first_of("\r\n")));
            connection.Close();
        } catch (const NotTheAgent& e) {
            EXPECT_EQ(e.what(), "No agent at 127.0.0.1:" + agent.Port() + ": the peer " + c.error) << c.sent;
        }
        peer.join();
        agent.Close();
    }
}

TEST(FenloCtlAgentConnection, PassesOnTheAgentsRefusalWithWhatToDoAboutIt) {
    TestAgent agent;
    std::thread peer([&] {
        agent.Accept();
        agent.Write("414 Access denied\r\n");
        agent.Close();
    });
    const std::string hint = AccessDeniedHint();
    try {
        AgentConnection connection("127.0.0.1", agent.Port(), 2s, 20ms);
        // ADD_FAILURE lets the test run on to join; FAIL would return here and destroy a thread
        // that is still joinable, which terminates the process. The catch for other exceptions
        // serves the same end.
        ADD_FAILURE() << "admitted";
    } catch (const AccessDenied& e) {
        // The hint depends on the platform and follows on a line of its own; where it is empty, no
        // line break is added either.
        EXPECT_EQ(e.what(), "414 Access denied" + (hint.empty() ? "" : "\n" + hint));
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    peer.join();
}

TEST(FenloCtlAgentConnection, DeliversExactlyOneLineAndClosesAfterTheAgentWithoutAReset) {
    TestAgent agent;
    std::string received;
    boost::system::error_code end;
    boost::system::error_code reply;
    std::thread peer([&] {
        agent.Accept();
        agent.Write(kGreeting);
        // Returns once the client has finished sending, so the reply below is written while the
        // client is already in Close.
        received = agent.ReadAll(end);
        agent.Write("201 Command dispatched\r\n", reply);
        agent.Close();
    });
    AgentConnection connection("127.0.0.1", agent.Port());
    connection.WriteLine("CMD apiclient \"register 0000-0000-0000-0000-0000\"");
    connection.Close();
    peer.join();
    EXPECT_EQ(received, "CMD apiclient \"register 0000-0000-0000-0000-0000\"\n");
    // eof shows that the client ended its sending in order; a reset would give another code.
    EXPECT_EQ(end, asio::error::eof);
    // The client stays until the agent is done: a reset here could make the agent drop the line.
    EXPECT_FALSE(reply) << reply.message();
}

TEST(FenloCtlAgentConnection, StopsWaitingForTheAgentToCloseAfterTheCloseWait) {
    TestAgent agent;
    std::string line;
    // The peer ends without closing its socket, which stays open until the test returns. Only the
    // 20 ms close wait can therefore end Close.
    std::thread peer([&] {
        agent.Accept();
        agent.Write(kGreeting);
        line = agent.ReadLine();
    });
    AgentConnection connection("127.0.0.1", agent.Port(), kGreetingWaitTime, 20ms);
    connection.WriteLine("CMD apiclient \"unregister\"");
    connection.Close();
    peer.join();
    EXPECT_EQ(line, "CMD apiclient \"unregister\"\n");
}

TEST(FenloCtlAgentConnection, ReadsLinesWithoutTheirEndsUntilTheDeadlineOrTheAgentsClosing) {
    TestAgent agent;
    std::mutex mutex;
    std::condition_variable proceed;
    bool timedOut = false;
    std::thread peer([&] {
        agent.Accept();
        // The second event line is cut in the middle on purpose: its first half arrives before the
        // deadline, the rest only after the test has seen the timeout.
        agent.Write(kGreeting + "106 apiclient=unregistered\r\n110 \"apiclient\" ");
        std::unique_lock<std::mutex> lock(mutex);
        proceed.wait(lock, [&] { return timedOut; });
        agent.Write("\"registered\"\r\n111 0=x\n");
        agent.Close();
    });
    AgentConnection connection("127.0.0.1", agent.Port());
    std::string line;
    const auto soon = [] { return std::chrono::steady_clock::now() + 50ms; };
    const auto later = std::chrono::steady_clock::now() + 10s;
    // The constructor has already consumed the 101 line, so reading starts with the second line of
    // the greeting.
    ASSERT_EQ(connection.ReadLine(line, later), ReadResult::kLine);
    EXPECT_EQ(line, "103 Type HELP for help");
    ASSERT_EQ(connection.ReadLine(line, later), ReadResult::kLine);
    EXPECT_EQ(line, "106 apiclient=unregistered");
    EXPECT_EQ(connection.ReadLine(line, soon()), ReadResult::kTimedOut);
    {
        // The flag is set under the mutex so that the peer cannot miss the notification between
        // testing it and going to sleep.
        std::lock_guard<std::mutex> lock(mutex);
        timedOut = true;
    }
    proceed.notify_all();
    // The part of a line read before the deadline is kept.
    ASSERT_EQ(connection.ReadLine(line, later), ReadResult::kLine);
    EXPECT_EQ(line, "110 \"apiclient\" \"registered\"");
    ASSERT_EQ(connection.ReadLine(line, later), ReadResult::kLine);
    // This line was sent with a bare line feed, which ends a line just as CR LF does.
    EXPECT_EQ(line, "111 0=x");
    EXPECT_EQ(connection.ReadLine(line, later), ReadResult::kClosed);
    peer.join();
}

TEST(FenloCtlAgentConnection, ThrowsTheConnectErrorWhenNoAgentListens) {
    const std::string port = UnusedPort();
    try {
        AgentConnection connection("127.0.0.1", port);
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::system::errc::connection_refused);
        EXPECT_EQ(std::string(e.what()),
                  "No agent is listening on 127.0.0.1:" + port + " (connect: Connection refused)");
    }
}

TEST(FenloCtlAgentConnection, ThrowsTheResolverErrorForANonNumericPort) {
    // The port is neither a number nor a known service, so the lookup fails before there is
    // anything to connect to.
    EXPECT_THROW(AgentConnection("127.0.0.1", "no-such-service-name"), boost::system::system_error);
}

TEST(FenloCtlInteractive, CopiesTheAgentsBytesUnchangedAndSendsEachInputLine) {
    TestAgent agent;
    InputPipe input;
    InputLines lines(input.ReadEnd());
    WatchedOutput output;
    std::ostream out(&output);
    std::string firstLine;
    std::string secondLine;
    std::string rest;
    std::thread peer([&] {
        agent.Accept();
        agent.Write(kGreeting);
        firstLine = agent.ReadLine();
        // Sends an unfinished line with a control byte. The test waits for "partial" before it
        // types on, so a session that held text back until the line end would hang here.
        agent.Write("103 a\r\n\x01partial");
        secondLine = agent.ReadLine();
        agent.Write(" line\r\n102 Bye\r\n");
        rest = agent.ReadAll();
        agent.Close();
    });
    std::thread session([&] { RunInteractiveSession("127.0.0.1", agent.Port(), lines, out); });

    output.WaitFor(kGreeting);
    input.Feed("HELP\n");
    output.WaitFor("partial");
    input.Feed("EXIT\r\n");
    output.WaitFor("102 Bye\r\n");
    // Ended only after the farewell has been seen, so the copied output does not depend on which
    // side finishes first.
    input.End();
    session.join();
    peer.join();

    EXPECT_EQ(firstLine, "HELP\n");
    // InputLines removes only the line feed on POSIX, so the typed carriage return reaches the
    // agent.
    EXPECT_EQ(secondLine, "EXIT\r\n");
    EXPECT_EQ(rest, "");
    EXPECT_EQ(output.Text(), kGreeting + "103 a\r\n\x01partial line\r\n102 Bye\r\n");
}

TEST(FenloCtlInteractive, SendsEveryLineReadBeforeTheInputEndsThenCloses) {
    TestAgent agent;
    std::string received;
    std::thread peer([&] {
        agent.Accept();
        agent.Write("101 v\r\n");
        received = agent.ReadAll();
        agent.Close();
    });
    InputPipe input;
    // The whole input is there before the session starts. Its last line has no line feed, yet the
    // agent must receive one after it.
    input.Feed("STAT\nHELP CMD\nEXIT");
    input.End();
    InputLines lines(input.ReadEnd());
    std::ostringstream out;
    RunInteractiveSession("127.0.0.1", agent.Port(), lines, out);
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
        // Comes back when the client stops sending. The line written next thus proves that the
        // session still copies output after its input has ended.
        agent.ReadAll();
        agent.Write("103 after the end of input\r\n");
        agent.Close();
    });
    InputPipe input;
    input.Feed("HELP\n");
    input.End();
    InputLines lines(input.ReadEnd());
    WatchedOutput output;
    std::ostream out(&output);
    RunInteractiveSession("127.0.0.1", agent.Port(), lines, out);
    peer.join();
    EXPECT_EQ(line, "HELP\n");
    EXPECT_EQ(output.Text(), "101 v\r\n103 after the end of input\r\n");
}

TEST(FenloCtlInteractive, StopsWaitingForTheAgentToCloseAfterTheCloseWait) {
    TestAgent agent;
    std::string line;
    std::thread peer([&] {
        agent.Accept();
        agent.Write("101 v\r\n");
        line = agent.ReadLine();
    });
    InputPipe input;
    input.Feed("HELP\n");
    input.End();
    InputLines lines(input.ReadEnd());
    std::ostringstream out;
    // The peer never closes, so without the short close wait this call would go on for the default
    // time.
    RunInteractiveSession("127.0.0.1", agent.Port(), lines, out, kGreetingWaitTime, 20ms);
    peer.join();
    EXPECT_EQ(line, "HELP\n");
}

TEST(FenloCtlInteractive, EndsWhenTheAgentClosesWithoutWaitingForTheInput) {
    TestAgent agent;
    InputPipe input;
    InputLines lines(input.ReadEnd());
    std::ostringstream out;
    std::thread peer([&] {
        agent.Accept();
        agent.Write("101 v\r\n102 Bye\r\n");
        agent.Close();
    });
    // The input stays open: only the agent's closing can end the session.
    RunInteractiveSession("127.0.0.1", agent.Port(), lines, out);
    peer.join();
    EXPECT_EQ(out.str(), "101 v\r\n102 Bye\r\n");
    std::string line;
    input.Feed("HELP\n");
    // The pipe is open and holds a line, so false can only mean that the session stopped the
    // reader.
    EXPECT_FALSE(lines.Next(line)) << "input after the closing is not read";
}

TEST(FenloCtlInteractive, ThrowsWhenNoAgentAnswers) {
    InputPipe input;
    InputLines lines(input.ReadEnd());
    std::ostringstream out;
    try {
        RunInteractiveSession("127.0.0.1", UnusedPort(), lines, out);
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::system::errc::connection_refused);
    }

    // Second part: a peer does listen but greets like another service. The session must throw, and
    // the foreign greeting must not reach the output.
    TestAgent agent;
    std::thread peer([&] {
        agent.Accept();
        agent.Write("SSH-2.0-OpenSSH_9.2\r\n");
        agent.ReadAll();
    });
    EXPECT_THROW(RunInteractiveSession("127.0.0.1", agent.Port(), lines, out), NotTheAgent);
    peer.join();
    EXPECT_EQ(out.str(), "");
}

TEST(FenloCtlInputLines, GivesEachLineWithoutItsLineFeedAndALastLineWithoutOne) {
    InputPipe input;
    input.Feed("one\r\n\ntwo\nlast");
    input.End();
    InputLines lines(input.ReadEnd());
    std::vector<std::string> read;
    std::string line;
    while (lines.Next(line)) {
        read.push_back(line);
    }
    // "one" keeps its carriage return, the empty line is given as an empty string, and "last"
    // counts although no line feed follows it.
    EXPECT_EQ(read, (std::vector<std::string>{"one\r", "", "two", "last"}));
}

}  // namespace
}  // namespace FenloCtl
