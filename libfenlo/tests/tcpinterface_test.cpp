/*
 * Tests the text console from its pure functions up to a running server on the loopback address.
 * Lines go from `Client` through a socket to the server, which asks `FakeBackend`, and the replies
 * come back to be compared with their numbers and line ends. The fixture builds the backend before
 * the server starts, takes the port the system chose and ends the server's threads afterwards.
 * Tests of the log redirect the settings that the whole process shares and put them back when
 * their guard is destroyed.
 */
#include "tcpinterface.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "logger.h"
#include "testutil.h"

using namespace Fenlo;

namespace {

// Sends the log to standard output at level 7 while it lives, for capturing it.
class DebugLogToConsole {
public:
    // The old settings are stored before the body changes them, so the destructor can put back
    // exactly what was there.
    DebugLogToConsole() : level_(GetLogLevel()), mode_(GetLogOutputMode()) {
        SetLogLevel(7);
        SetLogOutputMode(LogToConsole);
    }
    ~DebugLogToConsole() {
        SetLogLevel(level_);
        SetLogOutputMode(mode_);
    }

private:
    uint16_t level_;
    int mode_;
};

// Sends the log to a file while it lives, to be read while the server runs.
class LogToFile {
public:
    LogToFile() : mode_(GetLogOutputMode()), directory_(GetLogDirectory()) {
        // Inside this class the plain name `LogToFile` means the class, so the output mode needs
        // its namespace.
        SetLogOutputMode(Fenlo::LogToFile);
        SetLogDirectory(dir_.path().string());
    }
    ~LogToFile() {
        SetLogOutputMode(mode_);
        SetLogDirectory(directory_);
    }
    std::string Text() const { return FenloTest::ReadFile(dir_.file("fenlo.log")); }
    // Counts matches that don't overlap. The text is held in a local variable because the
    // iterators point into it, and it is read anew on each call while the server may still be
    // writing.
    size_t Count(const std::string& pattern) const {
        const std::string text = Text();
        const std::regex regex(pattern);
        return static_cast<size_t>(
            std::distance(std::sregex_iterator(text.begin(), text.end(), regex), std::sregex_iterator()));
    }

private:
    // The destructor's body has already turned the log away from this folder when the member is
    // destroyed.
    FenloTest::TempDir dir_;
    int mode_;
    std::string directory_;
};

// Checks `done` until it holds, for at most ten seconds.
bool Eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One more look after the last sleep, for a condition that came true during it.
    return done();
}

// ---------------------------------------------------------------------------------------------
// Line parser

struct ParseCase {
    std::string line;
    std::string command;
    std::vector<std::string> args;
    std::string error;
};

TEST(TcpInterfaceLineParser, SplitsCommandWordAndBareOrQuotedArguments) {
    // A quote has a meaning only at the start of an argument: `a"b"` stays one word with its
    // quotes, while `"a"b` splits into `a` and `b`. Repeated blanks count as one, but `""` is an
    // argument of its own. A blank at the start gives an empty command with HELP as its argument,
    // and small letters are kept as they are.
    const std::vector<ParseCase> cases = {
        {"HELP", "HELP", {}, ""},
        {"CMD openvpn start", "CMD", {"openvpn", "start"}, ""},
        {"CMD apiclient \"register 0000-0000\"", "CMD", {"apiclient", "register 0000-0000"}, ""},
        {"CMD \"open vpn\" \"\"", "CMD", {"open vpn", ""}, ""},
        {"CMD  a \t\r b", "CMD", {"a", "b"}, ""},
        {"CMD a\"b\" c", "CMD", {"a\"b\"", "c"}, ""},
        {"CMD \"a\"b", "CMD", {"a", "b"}, ""},
        {"CMD a \"q\\\"\\\\\\n\\r\\t\"", "CMD", {"a", "q\"\\\n\r\t"}, ""},
        {"STAT 2x", "STAT", {"2x"}, ""},
        {" HELP", "", {"HELP"}, ""},
        {"help", "help", {}, ""},
        {"PASS 123456", "PASS", {"123456"}, ""},
    };
    for (const ParseCase& c : cases) {
        const TcpInterfaceLine parsed = ParseTcpInterfaceLine(c.line);
        EXPECT_EQ(parsed.error, "") << c.line;
        EXPECT_EQ(parsed.command, c.command) << c.line;
        EXPECT_EQ(parsed.args, c.args) << c.line;
    }
}

TEST(TcpInterfaceLineParser, RefusesBadCharactersAtTheirPositionAndUnterminatedArguments) {
    // Positions count from 0 and point at the character that could not be accepted. In `CMD a
    // "x\qy"` the backslash is at 8 and the unknown escape letter at 9. A tab may separate
    // arguments, but not the command from the first of them, hence position 3.
    const std::vector<ParseCase> cases = {
        {"\"HELP\"", "", {}, "Command invalid at position 0"},
        {"CMD\topenvpn start", "", {}, "Command invalid at position 3"},
        {"CMD-x", "", {}, "Command invalid at position 3"},
        {"CMD a \"x\\qy\"", "", {}, "Command invalid at position 9"},
        {"CMD a \"abc", "", {}, "Unterminated argument"},
        {"CMD a \"abc\\", "", {}, "Unterminated argument"},
    };
    for (const ParseCase& c : cases) {
        EXPECT_EQ(ParseTcpInterfaceLine(c.line).error, c.error) << c.line;
    }
}

// ---------------------------------------------------------------------------------------------
// Event lines

TEST(TcpInterfaceEventReplies, ShowTheEventThenEachArgumentByIndex) {
    // One 110 line names the event, and one 111 line follows for each argument with its index. An
    // event without arguments is a single line.
    const std::vector<TcpInterfaceReply> expected = {
        {110, "\"openvpn\" \"commandinvalid\""}, {111, "0=bogus"}, {111, "1=Command not recognized"}};
    EXPECT_EQ(TcpInterfaceEventReplies("openvpn", "commandinvalid", {"bogus", "Command not recognized"}),
              expected);
    EXPECT_EQ(TcpInterfaceEventReplies("apiclient", "registered", {}),
              std::vector<TcpInterfaceReply>({{110, "\"apiclient\" \"registered\""}}));
}

TEST(TcpInterfaceEventReplies, MaskOnlyTheBrokerPasswordOfTheConfigEventsWhoeverRaisesThem) {
    // The password is argument 4. It shows up in reply 5, because reply 0 is the line of the event
    // itself.
    const std::vector<std::string> args = {"id", "host", "8883", "user", "s3cret", "ca"};
    // The masking goes by the event's name, so both components must give the same result.
    for (const char* component : {"apiclient", "openvpn"}) {
        for (const char* event : {"mqttconfigdownloaded", "mqttlodrinconfigdownloaded"}) {
            const auto replies = TcpInterfaceEventReplies(component, event, args);
            ASSERT_EQ(replies.size(), 7u);
            EXPECT_EQ(replies[5].text, "4=****") << component << " " << event;
            EXPECT_EQ(replies[4].text, "3=user") << component << " " << event;
            EXPECT_EQ(replies[6].text, "5=ca") << component << " " << event;
        }
    }
    // The same arguments under another event are shown in full.
    EXPECT_EQ(TcpInterfaceEventReplies("apiclient", "registered", args)[5].text, "4=s3cret");
}

// ---------------------------------------------------------------------------------------------
// Server and connections, against a stand-in for the application

class FakeComponent : public CommandListener {
public:
    // An empty status makes STAT leave the component out.
    explicit FakeComponent(std::string status = "") : status_(std::move(status)) {}
    std::string GetStatus() override { return status_; }

private:
    std::string status_;
};

// Called from the server's threads while the test looks on, so the recorded commands and the
// refusal are guarded by `mutex`. The two maps and `onCommand` have no lock and must be filled
// before the server starts.
class FakeBackend : public TcpInterfaceBackend {
public:
    std::string GetVersionString() override { return "Test device (libfenlo/0.8.0)"; }
    std::vector<std::string> GetComponentNames() override {
        std::vector<std::string> names;
        for (const auto& entry : components) {
            // Names that begin with two underscores are left out of the list but still found by
            // `GetComponent`. The map keeps the names sorted, which is the order the help reply
            // shows.
            if (entry.first.compare(0, 2, "__") != 0) {
                names.push_back(entry.first);
            }
        }
        return names;
    }
    std::shared_ptr<CommandListener> GetComponent(const std::string& name) override {
        const auto found = components.find(name);
        // A null pointer is the answer for an unknown name, which the server turns into reply 412.
        return found == components.end() ? nullptr : found->second;
    }
    std::string GetComponentHelp(const std::string& name) override {
        const auto found = helps.find(name);
        return found == helps.end() ? "The given component could not be found." : found->second;
    }
    bool ProcessCommand(const std::string& component, const std::string& command,
                        const std::string& data) override {
        // Refusing stands for a full command queue. Nothing is recorded then, and the client gets
        // reply 415.
        if (!acceptCommands) {
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            commands.push_back(component + "|" + command + "|" + data);
        }
        // Called after the lock is released, so a callback may use the backend again or take its
        // time.
        if (onCommand) {
            onCommand(component, command);
        }
        return true;
    }
    Result<> CheckPeer(const boost::asio::ip::tcp::socket&) override {
        std::lock_guard<std::mutex> lock(mutex);
        // An empty refusal lets the client in; otherwise its text is the reason that reaches the
        // log.
        if (peerRefusal.empty()) {
            return {};
        }
        return Fail(peerRefusal);
    }
    // For changing the answer while the server runs. A test that sets the member before the start
    // can do so directly.
    void SetPeerRefusal(const std::string& refusal) {
        std::lock_guard<std::mutex> lock(mutex);
        peerRefusal = refusal;
    }
    std::atomic<bool> acceptCommands{true};
    std::string peerRefusal;
    // Returns a copy made under the lock, so a test can compare it while commands still arrive.
    std::vector<std::string> Commands() {
        std::lock_guard<std::mutex> lock(mutex);
        return commands;
    }

    std::map<std::string, std::shared_ptr<CommandListener>> components;
    std::map<std::string, std::string> helps;
    std::function<void(const std::string&, const std::string&)> onCommand;
    std::mutex mutex;
    std::vector<std::string> commands;
};

// A plain blocking client; a receive time-out turns a missing reply into a failure, not a hang.
class Client {
public:
    explicit Client(uint16_t port, int receiveBuffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        timeval timeout{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        // A small buffer is set before connecting, since it shapes the window the connection
        // starts with. It makes unread replies pile up on the server's side soon.
        if (receiveBuffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            // Thrown and not reported as a test failure, so that a test waiting for a port can
            // catch it and try again.
            throw std::runtime_error("connect failed");
        }
    }
    ~Client() { ::close(fd_); }

    // Goes on after partial sends until the whole text is out. False means that the connection
    // failed, which some tests expect.
    bool Send(const std::string& text) {
        size_t sent = 0;
        while (sent < text.size()) {
            // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise
            // SIGPIPE and end the whole test program.
            const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    // Ends the sending direction alone; replies can still be read.
    void ShutdownSending() { ::shutdown(fd_, SHUT_WR); }

    // One line with its CR LF, or "" at the end of the stream.
    std::string ReadLine() {
        for (;;) {
            // One receive can bring several lines or part of one, so what is left over stays in
            // `pending_` for the next call.
            const size_t end = pending_.find("\r\n");
            if (end != std::string::npos) {
                // The line end is kept, so each comparison also checks that the server sends CR
                // LF.
                std::string line = pending_.substr(0, end + 2);
                pending_.erase(0, end + 2);
                return line;
            }
            if (!fill_()) {
                // At the end of the stream an unfinished line comes back without its line end, and
                // calls after that give "".
                std::string rest;
                rest.swap(pending_);
                return rest;
            }
        }
    }
    // Gives `count` entries even if the stream ends early: the missing ones are empty, so a
    // comparison fails instead of hanging.
    std::vector<std::string> ReadLines(size_t count) {
        std::vector<std::string> lines;
        for (size_t i = 0; i < count; ++i) {
            lines.push_back(ReadLine());
        }
        return lines;
    }
    // Everything until the server closes, or what came before a quiet second.
    std::string ReadToEndOrTimeout() {
        // The shorter time-out stays on this socket, so this is meant as the last read of a
        // client.
        timeval timeout{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        // Here a quiet second is a normal end and not an error, so the exception is swallowed and
        // what had arrived is returned.
        try {
            while (fill_()) {
            }
        } catch (const std::runtime_error&) {
        }
        std::string rest;
        rest.swap(pending_);
        return rest;
    }
    // Everything until the server closes.
    std::string ReadToEnd() {
        // Used where the server has to close by itself: if it stays silent for the length of the
        // receive time-out, the exception fails the test.
        while (fill_()) {
        }
        std::string rest;
        rest.swap(pending_);
        return rest;
    }
    void SkipGreeting() { ReadLines(2); }

private:
    // Adds what the next receive brings to `pending_`. False means the end, either closed in order
    // or broken off; silence is kept apart from that and throws.
    bool fill_() {
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
        // Checked before the general case, because a time-out also returns a negative number and
        // would otherwise look like a closed connection.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            throw std::runtime_error("no reply within the receive time-out");
        }
        if (n <= 0) {
            return false;
        }
        pending_.append(buffer, static_cast<size_t>(n));
        return true;
    }

    int fd_;
    std::string pending_;
};

class TcpInterfaceServerTest : public ::testing::Test {
protected:
    // Four components for the different answers: with status and help, with neither, with a status
    // only, and one hidden by its underscores.
    void SetUp() override {
        backend_ = std::make_shared<FakeBackend>();
        backend_->components["openvpn"] = std::make_shared<FakeComponent>("connected");
        backend_->components["logging_steward"] = std::make_shared<FakeComponent>();
        backend_->components["apiclient"] = std::make_shared<FakeComponent>("registered=0");
        backend_->components["__tcpinterface__"] = std::make_shared<FakeComponent>();
        backend_->helps["openvpn"] = "Controls the VPN\n\nstart: connects\nstop: disconnects\n";
        backend_->helps["logging_steward"] = "";
    }
    void TearDown() override {
        // Null if the test never started a server or has already ended and dropped it.
        if (server_) {
            server_->EndThread();
        }
    }
    uint16_t Start(size_t maxQueuedBytes = kTcpInterfaceMaxQueuedBytes) {
        TcpInterfaceLimits limits;
        limits.maxQueuedBytes = maxQueuedBytes;
        return Start(limits);
    }
    uint16_t Start(const TcpInterfaceLimits& limits) {
        // Port "0" lets the system choose a free one, so tests running side by side don't collide.
        server_ = std::make_unique<TcpInterfaceServer>("127.0.0.1", "0", backend_, limits);
        server_->StartThread();
        // Blocks until the outcome is known and gives the real port, or 0 if the server could not
        // listen.
        port_ = server_->WaitUntilListening();
        return port_;
    }
    std::unique_ptr<Client> Connect() {
        auto client = std::make_unique<Client>(port_);
        // Reading the greeting also proves that the server has let this client in, which tests
        // that fill up the places depend on.
        client->SkipGreeting();
        return client;
    }
    // Sends the line, then a marker command; the replies to the line are all that precede the marker's.
    std::vector<std::string> RepliesTo(Client& client, const std::string& line) {
        client.Send(line + "\nHELP EXIT\n");
        std::vector<std::string> replies;
        for (;;) {
            std::string reply = client.ReadLine();
            // An empty reply means that the server closed the connection, so the loop ends there
            // too. The tested line must not be HELP EXIT itself, since its answer would be taken
            // for the marker.
            if (reply.empty() || reply == "103 Closes the connection to the server\r\n") {
                return replies;
            }
            replies.push_back(reply);
        }
    }

    std::shared_ptr<FakeBackend> backend_;
    // Declared after `backend_` and so destroyed before it.
    std::unique_ptr<TcpInterfaceServer> server_;
    uint16_t port_ = 0;
};

TEST_F(TcpInterfaceServerTest, GreetsEachClientWithTheVersionAndAHint) {
    // Checked first, as connecting to port 0 could not work.
    ASSERT_NE(Start(), 0);
    Client client(port_);
    EXPECT_EQ(client.ReadLines(2), std::vector<std::string>({"101 Test device (libfenlo/0.8.0)\r\n",
                                                             "103 Type HELP for help\r\n"}));
}

TEST_F(TcpInterfaceServerTest, HelpListsCommandsAndVisibleComponents) {
    Start();
    auto client = Connect();
    const std::vector<std::string> help = {
        "103 Syntax: [command] [arg1] [arg2] ...\r\n",
        "103 Arguments are space-separated, can be quoted with \".\r\n",
        "103 Available management interface commands:\r\n",
        "104 HELP CMD PASS STAT EXIT\r\n",
        "103 Type HELP [command] to get more information.\r\n",
        "103 List of installed components:\r\n",
        "105 apiclient logging_steward openvpn\r\n",
        "103 Type HELP COMPONENT [component] to get more information.\r\n",
    };
    EXPECT_EQ(RepliesTo(*client, "HELP"), help);
    // HELP about HELP gives the same eight lines, not a topic of its own.
    EXPECT_EQ(RepliesTo(*client, "HELP HELP"), help);
}

TEST_F(TcpInterfaceServerTest, HelpLeavesOutTheComponentListWhenNoneIsVisible) {
    backend_->components = {{"__tcpinterface__", std::make_shared<FakeComponent>()}};
    Start();
    auto client = Connect();
    const auto replies = RepliesTo(*client, "HELP");
    // Two of the eight lines are gone: the heading of the list and the list itself.
    ASSERT_EQ(replies.size(), 6u);
    EXPECT_EQ(replies[4], "103 Type HELP [command] to get more information.\r\n");
    EXPECT_EQ(replies[5], "103 Type HELP COMPONENT [component] to get more information.\r\n");
}

TEST_F(TcpInterfaceServerTest, HelpTopicsAnswerWithTheirLines) {
    Start();
    auto client = Connect();
    // The empty line in the VPN help is dropped, so its text gives three replies. A component with
    // empty help gives no reply at all, unlike an unknown one. Topic names must be in capitals.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"HELP CMD",
         {"103 Sends an command into the application\r\n", "103 Syntax: CMD [component] [command]\r\n",
          "103 Example: CMD openvpn start\r\n"}},
        {"HELP PASS",
         {"103 Authorized use of the interface via password\r\n", "103 Syntax: PASS [pass]\r\n",
          "103 Example: PASS 1234\r\n"}},
        {"HELP STAT",
         {"103 Sends out the current status of all or the given component\r\n",
          "103 Syntax: STAT [component]?\r\n", "103 Example: STAT openvpn\r\n"}},
        {"HELP COMPONENT openvpn",
         {"103 Controls the VPN\r\n", "103 start: connects\r\n", "103 stop: disconnects\r\n"}},
        {"HELP COMPONENT nosuch", {"103 The given component could not be found.\r\n"}},
        {"HELP COMPONENT", {"410 Missing argument: component name\r\n"}},
        {"HELP COMPONENT logging_steward", {}},
        {"HELP help", {"411 Command help not recognized\r\n"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RepliesTo(*client, c.first), c.second) << c.first;
    }
    // Sent by hand because `RepliesTo` uses this very answer as its marker.
    client->Send("HELP EXIT\n");
    EXPECT_EQ(client->ReadLine(), "103 Closes the connection to the server\r\n");
}

TEST_F(TcpInterfaceServerTest, StatReportsOnlyComponentsThatHaveAStatus) {
    Start();
    auto client = Connect();
    // The status may contain an equals sign itself, so a reader has to split the reply at the
    // first one. The component with an empty status is missing.
    EXPECT_EQ(RepliesTo(*client, "STAT"),
              std::vector<std::string>({"106 apiclient=registered=0\r\n", "106 openvpn=connected\r\n"}));
    // Words after the component's name are ignored.
    EXPECT_EQ(RepliesTo(*client, "STAT openvpn ignored"),
              std::vector<std::string>({"106 openvpn=connected\r\n"}));
    EXPECT_EQ(RepliesTo(*client, "STAT logging_steward"), std::vector<std::string>());
    // An unknown name gives no reply here, whereas CMD answers it with 412.
    EXPECT_EQ(RepliesTo(*client, "STAT nosuch"), std::vector<std::string>());
}

TEST_F(TcpInterfaceServerTest, CmdDispatchesToAnyRegisteredComponentIncludingHiddenOnes) {
    Start();
    auto client = Connect();
    // The arguments are checked in order: a missing component, a missing command, then an unknown
    // component. The hidden component takes commands although HELP doesn't list it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"CMD", "410 Missing argument: component\r\n"},
        {"CMD openvpn", "410 Missing argument: command\r\n"},
        {"CMD nosuch start", "412 Unrecognized component: nosuch\r\n"},
        {"CMD openvpn start", "201 Command dispatched\r\n"},
        {"CMD __tcpinterface__ bogus", "201 Command dispatched\r\n"},
        {"CMD apiclient \"register 0000-0000-0000-0000-0000\" extra", "201 Command dispatched\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RepliesTo(*client, c.first), std::vector<std::string>({c.second})) << c.first;
    }
    // The refused lines left no trace. The quoted text arrives as one command without its quotes,
    // and the word "extra" is dropped, not passed on as data.
    EXPECT_EQ(backend_->Commands(),
              std::vector<std::string>({"openvpn|start|", "__tcpinterface__|bogus|",
                                        "apiclient|register 0000-0000-0000-0000-0000|"}));
}

TEST_F(TcpInterfaceServerTest, RefusesMalformedAndUnknownLinesAndStaysUsable) {
    Start();
    auto client = Connect();
    // In the first case the opening quote is at 12 and the backslash at 15, so the bad letter is
    // at 16. For " HELP" the command is empty, which explains the two blanks in the reply.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"CMD openvpn \"st\\xart\"", "410 Command invalid at position 16\r\n"},
        {"CMD openvpn \"start", "410 Unterminated argument\r\n"},
        {"\"CMD\" openvpn start", "410 Command invalid at position 0\r\n"},
        {"CMD\topenvpn start", "410 Command invalid at position 3\r\n"},
        {"help", "411 Command help not recognized\r\n"},
        {"PASS 123456", "411 Command PASS not recognized\r\n"},
        {" HELP", "411 Command  not recognized\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RepliesTo(*client, c.first), std::vector<std::string>({c.second})) << c.first;
    }
    // Lines that are empty or hold nothing but white space are passed over in silence.
    EXPECT_EQ(RepliesTo(*client, ""), std::vector<std::string>());
    EXPECT_EQ(RepliesTo(*client, "  \t\r"), std::vector<std::string>());
    EXPECT_TRUE(backend_->Commands().empty());
}

TEST_F(TcpInterfaceServerTest, ExitSaysByeAndClosesWithoutReadingFurtherLines) {
    Start();
    auto client = Connect();
    // Both lines go out in one send, so the command is usually already waiting at the server when
    // it handles EXIT.
    client->Send("EXIT\nCMD openvpn start\n");
    // Returns only once the server has closed the connection, and shows that nothing followed the
    // farewell.
    EXPECT_EQ(client->ReadToEnd(), "102 Bye\r\n");
    EXPECT_TRUE(backend_->Commands().empty());
}

TEST_F(TcpInterfaceServerTest, BroadcastReachesEveryClientWithTheLinesOfAnEventTogether) {
    Start();
    auto first = Connect();
    auto second = Connect();
    // Both connections are known to the server once each has answered a line.
    RepliesTo(*first, "STAT nosuch");
    RepliesTo(*second, "STAT nosuch");
    // The three lines are handed over in one call so that they stay together in each client's
    // stream.
    server_->Broadcast(
        TcpInterfaceEventReplies("openvpn", "commandinvalid", {"bogus", "Command not recognized"}));
    const std::vector<std::string> expected = {"110 \"openvpn\" \"commandinvalid\"\r\n", "111 0=bogus\r\n",
                                               "111 1=Command not recognized\r\n"};
    EXPECT_EQ(first->ReadLines(3), expected);
    EXPECT_EQ(second->ReadLines(3), expected);
}

TEST_F(TcpInterfaceServerTest, AnEventRaisedByACommandFollowsItsDispatchReply) {
    // The event is broadcast from another thread before the command's reply is even queued, as
    // happens when the command worker answers faster than the console.
    backend_->onCommand = [this](const std::string& component, const std::string& command) {
        // The join holds up the command's handler until the broadcast has returned. The event is
        // thus certain to be queued before the dispatch reply, and a broadcast that had to wait
        // for this connection would hang here.
        std::thread([&] {
            server_->Broadcast(TcpInterfaceEventReplies(component, "commandinvalid", {command}));
        }).join();
    };
    Start();
    auto client = Connect();
    client->Send("CMD openvpn bogus\n");
    EXPECT_EQ(client->ReadLines(3),
              std::vector<std::string>({"201 Command dispatched\r\n",
                                        "110 \"openvpn\" \"commandinvalid\"\r\n", "111 0=bogus\r\n"}));
}

TEST_F(TcpInterfaceServerTest, LineEndsInsideATextCannotForgeFurtherLines) {
    Start();
    auto client = Connect();
    RepliesTo(*client, "STAT nosuch");
    server_->Broadcast(111, "0=x\r\n102 Bye");
    // CR and LF inside the text arrive as a written-out backslash and letter, so the client sees
    // one line and no false farewell.
    EXPECT_EQ(client->ReadLine(), "111 0=x\\r\\n102 Bye\r\n");
}

TEST_F(TcpInterfaceServerTest, PasswordsNeverReachTheLog) {
    DebugLogToConsole logToConsole;
    Start();
    auto client = Connect();
    testing::internal::CaptureStdout();
    RepliesTo(*client, "PASS s3cr3t");
    // The tab and the open quote keep this line from being parsed, so the masking has to work on
    // the raw text as well.
    RepliesTo(*client, "PASS\t\"s3cr3t");
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
    // As many stars as hidden characters: six for the word, and seven in the last check, where the
    // quote is masked too. The line is logged both as a command and as received text, and both
    // must be masked.
    EXPECT_NE(log.find("TCP interface client: PASS ******\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[tcp-interface] R PASS ******\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[tcp-interface] R PASS\t*******\n"), std::string::npos) << log;
}

TEST_F(TcpInterfaceServerTest, AClientThatEndsItsSendingSideStillGetsItsReplies) {
    Start();
    auto client = Connect();
    client->Send("HELP EXIT\nHELP CMD\n");
    // The server now reads the end of the stream but must still deliver the replies it owes before
    // it closes.
    client->ShutdownSending();
    EXPECT_EQ(client->ReadToEnd(),
              "103 Closes the connection to the server\r\n"
              "103 Sends an command into the application\r\n"
              "103 Syntax: CMD [component] [command]\r\n"
              "103 Example: CMD openvpn start\r\n");
}

TEST_F(TcpInterfaceServerTest, KeepsServingOthersWhileAClientFloodsWithoutReading) {
    // A low limit for each connection, so that the flood passes it soon.
    Start(64 * 1024);
    // The small receive buffer keeps the client's side from soaking up the replies.
    Client flooder(port_, 4096);
    std::string flood;
    for (int i = 0; i < 50000; ++i) {
        flood += "HELP\n";
    }
    flood += "EXIT\n";
    // The result is ignored, because the server may close the connection while the flood is still
    // being sent.
    flooder.Send(flood);

    auto other = Connect();
    EXPECT_EQ(RepliesTo(*other, "STAT openvpn"), std::vector<std::string>({"106 openvpn=connected\r\n"}));

    // Unread replies past the limit end the flooder's connection before its EXIT is answered.
    const std::string received = flooder.ReadToEnd();
    // A full HELP answer here is 360 bytes, so all 50000 of them would be well above this bound of
    // 15,000,000. Staying below it shows that the connection was cut.
    EXPECT_LT(received.size(), 50000u * 300u);
    EXPECT_EQ(received.find("102 Bye"), std::string::npos);
}

TEST_F(TcpInterfaceServerTest, RefusesAClientTheAccessCheckTurnsAwayAndServesNoLine) {
    backend_->peerRefusal = "user 65534 may not use the console";
    Start();
    // Connects without skipping a greeting, since a refused client gets none.
    Client client(port_);
    client.Send("CMD openvpn start\n");
    // The refusal is all that arrives: no greeting before it and no answer to the command after
    // it.
    EXPECT_EQ(client.ReadToEnd(), "414 Access denied\r\n");
    EXPECT_TRUE(backend_->Commands().empty());
}

TEST_F(TcpInterfaceServerTest, RefusesConnectionsBeyondTheLimitAndAcceptsAgainWhenOneLeaves) {
    TcpInterfaceLimits limits;
    limits.maxConnections = 2;
    Start(limits);
    auto first = Connect();
    auto second = Connect();
    {
        // The inner block closes this client again, so that it cannot be in the way of the later
        // attempts.
        Client third(port_);
        EXPECT_EQ(third.ReadToEnd(), "413 Too many connections\r\n");
    }
    first.reset();
    // The closed one is noticed on its next read; a later client gets a place.
    for (int attempt = 0;; ++attempt) {
        Client next(port_);
        const std::string line = next.ReadLine();
        // `rfind` from position 0 tests whether the line begins with the greeting's number.
        // Anything else is a refusal, because the server hasn't yet noticed the free place.
        if (line.rfind("101 ", 0) == 0) {
            break;
        }
        // Gives up after about a second, 50 waits of 20 ms.
        ASSERT_LT(attempt, 50) << line;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(RepliesTo(*second, "STAT openvpn"), std::vector<std::string>({"106 openvpn=connected\r\n"}));
}

// The refusals of the two kinds that the log accounts for: those logged one by one, and those summed up.
struct RefusalsLogged {
    // `single` and `summaries` count lines of the log, whereas `denied` and `overLimit` count
    // refused clients from both kinds of line. The last two added together are thus the total,
    // however the log divided it up.
    size_t single = 0;
    size_t summaries = 0;
    size_t denied = 0;
    size_t overLimit = 0;
};

RefusalsLogged CountRefusals(const std::string& log, size_t maxConnections) {
    RefusalsLogged counted;
    const std::regex single(R"(Console connection from 127\.0\.0\.1:\d+ refused: (.*))");
    // The number of places is part of the text, so it has to match the limit the server was
    // started with.
    const std::regex summed("Console refused (\\d+) more connections: (\\d+) access denied, (\\d+) with " +
                            std::to_string(maxConnections) + " clients connected");
    std::istringstream lines(log);
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, match, single)) {
            ++counted.single;
            // The conditional picks the counter to raise: the reason set by the test means an
            // access refusal, any other one the limit.
            ++(match[1] == "access refused for this test" ? counted.denied : counted.overLimit);
        } else if (std::regex_search(line, match, summed)) {
            ++counted.summaries;
            // Each summary must add up by itself, as in "999 more connections: 499 access denied,
            // 500 with 2 clients connected".
            EXPECT_EQ(std::stoul(match[1]), std::stoul(match[2]) + std::stoul(match[3])) << line;
            counted.denied += std::stoul(match[2]);
            counted.overLimit += std::stoul(match[3]);
        }
    }
    return counted;
}

class TcpInterfaceRefusalTest : public TcpInterfaceServerTest {
protected:
    // Holds every place, then connects `count` times as a client the access check turns away and as
    // many times as one beyond the limit, each waiting for its refusal.
    void RefuseMany(std::chrono::milliseconds interval, size_t count) {
        limits_.maxConnections = 2;
        limits_.refusalReportInterval = interval;
        Start(limits_);
        // These two stay connected to the end of the test and take both places.
        held_.push_back(Connect());
        held_.push_back(Connect());
        // The places are already full, yet the answer is 414 and not 413: the access check comes
        // before the limit.
        backend_->SetPeerRefusal("access refused for this test");
        for (size_t i = 0; i < count; ++i) {
            // The temporary client is closed at the end of the statement. It is read to its end
            // first, so one refusal is complete before the next begins.
            ASSERT_EQ(Client(port_).ReadToEnd(), "414 Access denied\r\n");
        }
        // From here on the access check passes and the limit is the sole reason to refuse.
        backend_->SetPeerRefusal("");
        for (size_t i = 0; i < count; ++i) {
            ASSERT_EQ(Client(port_).ReadToEnd(), "413 Too many connections\r\n");
        }
    }

    // Created before `SetUp` and destroyed after `TearDown`, so the log goes to this file for the
    // server's whole life.
    LogToFile log_;
    TcpInterfaceLimits limits_;
    std::vector<std::unique_ptr<Client>> held_;
};

TEST_F(TcpInterfaceRefusalTest, LogsTheFirstRefusalAndCountsTheRestOfTheIntervalInOneLine) {
    // The interval is far longer than the test, so no summary can be due before the server stops.
    RefuseMany(std::chrono::hours(1), 500);
    // What is being summed up when the server stops is reported then.
    server_->EndThread();
    // Dropped so that `TearDown` doesn't end the server a second time.
    server_.reset();
    const RefusalsLogged logged = CountRefusals(log_.Text(), 2);
    // Of 1000 refusals the first is logged in full and the other 999 share one summary: 499 denied
    // and 500 over the limit. With the first added, both counts come to 500.
    EXPECT_EQ(logged.single, 1u) << log_.Text();
    EXPECT_EQ(logged.summaries, 1u);
    EXPECT_EQ(logged.denied, 500u);
    EXPECT_EQ(logged.overLimit, 500u);
}

TEST_F(TcpInterfaceRefusalTest, ReportsTheSumEachIntervalAndLogsInFullAgainAfterAQuietOne) {
    const std::chrono::milliseconds interval(50);
    RefuseMany(interval, 200);
    // Summed up while the server runs, not only when it stops.
    ASSERT_TRUE(Eventually([&] {
        // Waits for the sums and not for a number of lines, as it depends on timing how many
        // intervals the refusals fall into.
        const RefusalsLogged logged = CountRefusals(log_.Text(), 2);
        return logged.denied == 200 && logged.overLimit == 200;
    })) << log_.Text();
    const RefusalsLogged summed = CountRefusals(log_.Text(), 2);
    EXPECT_GE(summed.summaries, 1u);
    // There were 400 refusals in all, so fewer single lines prove that some were summed up.
    EXPECT_LT(summed.single, 400u);
    // After an interval without refusals the next one shows its client and reason again.
    ASSERT_TRUE(Eventually([&] {
        // Three intervals without a refusal, so that a quiet one surely lies between. A new
        // refusal should then raise the number of single lines.
        std::this_thread::sleep_for(interval * 3);
        EXPECT_EQ(Client(port_).ReadToEnd(), "413 Too many connections\r\n");
        return CountRefusals(log_.Text(), 2).single > summed.single;
    })) << log_.Text();
}

TEST_F(TcpInterfaceServerTest, TakesItsPortOnceWhoeverHeldItLetsGo) {
    LogToFile log;
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(holder, 4), 0);
    // The holder was bound to port 0, so this asks which port it got. The server is then told to
    // use that very one.
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));

    TcpInterfaceLimits limits;
    // Short, so that about ten attempts fit into the wait below.
    limits.listenRetryDelay = std::chrono::milliseconds(20);
    server_ = std::make_unique<TcpInterfaceServer>("127.0.0.1", port, backend_, limits);
    server_->StartThread();
    // 0 after the first failed attempt, so the caller isn't blocked; the server's thread keeps
    // trying.
    EXPECT_EQ(server_->WaitUntilListening(), 0);
    // Several attempts fail while the port is held; the log tells it once.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::close(holder);
    // Set by hand, because the wait above could not tell the port.
    port_ = static_cast<uint16_t>(std::stoi(port));
    ASSERT_TRUE(Eventually([&] {
        try {
            return Client(port_).ReadLine().rfind("101 ", 0) == 0;
        } catch (const std::runtime_error&) {
            // While the server isn't listening yet the connection is refused, which only means
            // trying again.
            return false;
        }
    })) << log.Text();
    // 98 is Linux's number for an address in use. Exactly one such line is expected, however many
    // attempts failed.
    EXPECT_EQ(log.Count("\\[   err\\] +\\w+ Could not listen on 127\\.0\\.0\\.1:" + port +
                        ": Address already in use \\(98\\)\n"),
              1u)
        << log.Text();
    EXPECT_EQ(log.Count("\\[   err\\] +\\w+ Console port 127\\.0\\.0\\.1:" + port +
                        " is not available \\(is another agent running\\?\\); running without the console, "
                        "trying again every 20 ms\n"),
              1u)
        << log.Text();
    // The success is also logged once, which shows that the retrying ended.
    EXPECT_EQ(log.Count("\\[notice\\] +\\w+ TCP interface listening on 127\\.0\\.0\\.1:" + port + "\n"), 1u)
        << log.Text();
}

TEST_F(TcpInterfaceServerTest, AnswersAFullCommandQueueInsteadOfClaimingTheCommandWasDispatched) {
    // From now on the backend turns every command away.
    backend_->acceptCommands = false;
    Start();
    auto client = Connect();
    EXPECT_EQ(RepliesTo(*client, "CMD openvpn start"),
              std::vector<std::string>({"415 Too many commands waiting, command dropped\r\n"}));
}

TEST_F(TcpInterfaceServerTest, DropsTheSlowestReadersWhenAllClientsTogetherHoldTooMuch) {
    TcpInterfaceLimits limits;
    limits.maxQueuedBytes = 256 * 1024 * 1024;  // only the shared bound is at work here
    // The bound for all connections together; the three idle clients should pass it while the
    // reader stays well below.
    limits.maxTotalQueuedBytes = 2 * 1024 * 1024;
    Start(limits);
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 3; ++i) {
        // These never read, not even their greeting, until the end of the test.
        idle.push_back(std::make_unique<Client>(port_, 4096));
    }
    auto reader = Connect();
    // Raised by the reading thread and watched by the sending one, hence atomic.
    std::atomic<size_t> readerLines{0};
    std::thread reading([&] {
        // Ends at the closing marker or at the end of the stream. If the reader were dropped by
        // mistake, its count would stay short.
        for (std::string line = reader->ReadLine(); !line.empty() && line != "106 done\r\n";
             line = reader->ReadLine()) {
            ++readerLines;
        }
    });
    // Far more than socket buffers take in: whoever does not read piles up on the server.
    const std::string text(1000, 'x');
    // 12000 lines of 1000 characters make 12 MB for each client, against a shared bound of 2 MiB.
    const size_t lines = 12000;
    for (size_t i = 0; i < lines; ++i) {
        server_->Broadcast(110, text);
        // The reader keeps up with the events, as a live console does.
        while (i >= readerLines + 200) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    // Sent last and under another number, so the reading thread can't mistake it for one of the
    // counted lines.
    server_->Broadcast(106, "done");
    reading.join();
    EXPECT_EQ(readerLines.load(), lines);
    // A client that was kept would receive more than the 12,000,000 characters of text. Reading
    // stops after a quiet second as well, so the check gives a result even if a stream stays open.
    for (auto& client : idle) {
        // A dropped client sees its stream end long before all the lines.
        EXPECT_LT(client->ReadToEndOrTimeout().size(), lines * text.size());
    }
}

TEST_F(TcpInterfaceServerTest, ClosesAConnectionWhoseLineNeverEnds) {
    Start();
    auto client = Connect();
    // One character more than a line may have and no line end, so the server can neither parse the
    // line nor keep waiting for the rest.
    client->Send(std::string(kTcpInterfaceMaxLineLength + 1, 'A'));
    // The connection is closed without any reply.
    EXPECT_EQ(client->ReadToEnd(), "");
    auto other = Connect();
    EXPECT_EQ(RepliesTo(*other, "STAT openvpn"), std::vector<std::string>({"106 openvpn=connected\r\n"}));
}

TEST_F(TcpInterfaceServerTest, SurvivesAClientThatLeavesMidLine) {
    Start();
    {
        auto client = Connect();
        // The client is destroyed with the line unfinished. What has arrived by then must not be
        // run as a command.
        client->Send("CMD openvpn \"sta");
    }
    auto other = Connect();
    EXPECT_EQ(RepliesTo(*other, "STAT openvpn"), std::vector<std::string>({"106 openvpn=connected\r\n"}));
    EXPECT_TRUE(backend_->Commands().empty());
}

TEST_F(TcpInterfaceServerTest, ReportsWhenItCannotListen) {
    DebugLogToConsole logToConsole;
    const uint16_t port = Start();
    testing::internal::CaptureStdout();
    // Uses the port that the fixture's server is listening on, so its attempt to listen has to
    // fail.
    TcpInterfaceServer taken("127.0.0.1", std::to_string(port), backend_);
    taken.StartThread();
    EXPECT_EQ(taken.WaitUntilListening(), 0);
    // A host name where a numeric address is expected, which fails earlier, when the address is
    // resolved.
    TcpInterfaceServer unresolvable("localhost", "0", backend_);
    unresolvable.StartThread();
    EXPECT_EQ(unresolvable.WaitUntilListening(), 0);
    // Both threads are ended before the captured text is taken, so their lines are complete.
    taken.EndThread();
    unresolvable.EndThread();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Could not listen on 127.0.0.1:" + std::to_string(port) + ": "), std::string::npos)
        << log;
    EXPECT_NE(log.find("Could not resolve localhost:0: "), std::string::npos) << log;
}

TEST(TcpInterfaceServerThreads, MisuseOnlyLogsCannotLines) {
    DebugLogToConsole logToConsole;
    testing::internal::CaptureStdout();
    {
        TcpInterfaceServer server("127.0.0.1", "0", std::make_shared<FakeBackend>());
        // Before the start, joining and ending must return at once and leave a line in the log.
        server.JoinThread();
        server.EndThread();
        server.StartThread();
        // The second start must leave the running thread alone. One `EndThread` is then enough to
        // stop it.
        server.StartThread();
        server.EndThread();
    }
    // Its server is never created, so every call below has to cope without one.
    TcpInterface component(nullptr, nullptr, std::make_shared<FakeBackend>());
    component.JoinThread();
    component.EndThread();
    // An event without a server has nobody to go to and must simply be dropped.
    component.ProcessEvent("openvpn", "started", {});
    const std::string log = testing::internal::GetCapturedStdout();
    for (const char* line :
         {"Cannot join thread, not yet running", "Cannot end thread, not yet running",
          "Cannot start thread, already running", "JoinThread: Cannot join thread, server not yet created",
          "EndThread: Cannot join thread, server not yet created"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

TEST(TcpInterfaceComponent, DescribesItselfInItsHelp) {
    TcpInterface component(nullptr, nullptr, std::make_shared<FakeBackend>());
    EXPECT_EQ(component.GetHelp(), "Allows access to the agent via TCP interface\n");
}

}  // namespace
