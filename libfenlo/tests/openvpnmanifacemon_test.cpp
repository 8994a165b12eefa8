#include "openvpnmanifacemon.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <istream>
#include <mutex>
#include <thread>

#include "logger.h"
#include "proxymanager.h"
#include "testutil.h"

using namespace Fenlo;
using boost::asio::ip::tcp;
using FenloTest::TempDir;
using FenloTest::WriteFile;

namespace {

struct Recorded {
    std::string component;
    std::string event;
    std::vector<std::string> args;
};

// Stands in for OpenVPN's management port: one client, line by line.
class FakeManagement {
public:
    FakeManagement() : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {}

    uint16_t port() const { return acceptor_.local_endpoint().port(); }
    void accept() {
        acceptor_.accept(socket_);
        socket_.set_option(boost::asio::socket_base::receive_buffer_size(65536));
    }
    void send(const std::string& line) { boost::asio::write(socket_, boost::asio::buffer(line + "\r\n")); }
    std::string readLine() {
        boost::asio::read_until(socket_, buffer_, '\n');
        std::istream in(&buffer_);
        std::string line;
        std::getline(in, line);
        return line;
    }
    // True when the client closed its end.
    bool closedByPeer() {
        boost::system::error_code ec;
        boost::asio::read_until(socket_, buffer_, '\n', ec);
        return ec == boost::asio::error::eof;
    }

private:
    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    tcp::socket socket_{io_};
    boost::asio::streambuf buffer_;
};

class ManIfaceTest : public ::testing::Test {
protected:
    ManIfaceTest() {
        WriteFile(dir.file("fenlo.conf"), "");
        file = ConfigFile::Create(dir.file("fenlo.conf"));
        proxy = std::make_shared<ProxyManager>(file);
        holder.reset(new OpenVpnManIfaceMonitor(
            proxy, [this](const std::string& c, const std::string& e, const std::vector<std::string>& a) {
                std::lock_guard<std::mutex> lock(mutex);
                events.push_back({c, e, a});
                changed.notify_all();
            }));
    }

    Recorded waitForEvent() {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [this] { return !events.empty(); }));
        Recorded first = events.empty() ? Recorded() : events.front();
        if (!events.empty()) {
            events.erase(events.begin());
        }
        return first;
    }

    bool waitNotRunning() {
        for (int i = 0; i < 300 && holder->IsRunning(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return !holder->IsRunning();
    }

    TempDir dir;
    std::shared_ptr<ConfigFile> file;
    std::shared_ptr<ProxyManager> proxy;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Recorded> events;
    std::unique_ptr<OpenVpnManIfaceMonitor> holder;
    FakeManagement server;
};

}  // namespace

TEST_F(ManIfaceTest, GivesThePasswordThenReleasesTheHoldAfterTheGreeting) {
    holder->StartThread(server.port(), "s3cret-management");
    server.accept();
    EXPECT_EQ(server.readLine(), "s3cret-management");
    server.send(">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info");
    EXPECT_EQ(server.readLine(), "state on all");
    EXPECT_EQ(server.readLine(), "hold release");
    EXPECT_EQ(server.readLine(), "hold off");
    holder->cmd_signal("SIGTERM");
    EXPECT_EQ(server.readLine(), "signal SIGTERM");
    holder->EndThread();
}

// OpenVPN may restart (a refused server, the next remote) before "hold off" arrives; that restart
// waits for a release of its own.
TEST_F(ManIfaceTest, ReleasesAHoldThatARestartRaisesBeforeHoldOff) {
    holder->StartThread(server.port());
    server.accept();
    server.send(">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info");
    EXPECT_EQ(server.readLine(), "state on all");
    EXPECT_EQ(server.readLine(), "hold release");
    server.send(">STATE:1797315097,RECONNECTING,connection-reset,,,,,");
    server.send(">HOLD:Waiting for hold release:1");
    server.send(">STATE:1797315098,RECONNECTING,connection-reset,,,,,");
    waitForEvent();
    waitForEvent();                 // both lines read, so the hold was too
    holder->cmd_signal("SIGTERM");  // without the release, this would be the next line
    EXPECT_EQ(server.readLine(), "hold off");
    EXPECT_EQ(server.readLine(), "hold release");
    holder->EndThread();
}

TEST_F(ManIfaceTest, TurnsStateNotificationsIntoEventsAndIgnoresReplies) {
    holder->StartThread(server.port());
    server.accept();
    server.send("SUCCESS: real-time state notification set to ON");
    server.send(">HOLD:Waiting for hold release:0");
    server.send(">STATE:1797315096,CONNECTED,SUCCESS,10.8.0.6,203.0.113.5,1194,,");
    Recorded connected = waitForEvent();
    EXPECT_EQ(connected.component, "openvpn");
    EXPECT_EQ(connected.event, "connected");
    EXPECT_EQ(connected.args, (std::vector<std::string>{"10.8.0.6", "203.0.113.5"}));
    EXPECT_EQ(server.readLine(), "hold release");  // the one line any of these asks for
    server.send(">STATE:1797315097,RECONNECTING,ping-restart,,,,,");
    Recorded reconnecting = waitForEvent();
    EXPECT_EQ(reconnecting.event, "reconnecting");
    EXPECT_TRUE(reconnecting.args.empty());
    server.send(">STATE:1797315098,EXITING,SIGTERM,,,,,");
    EXPECT_TRUE(server.closedByPeer());
    EXPECT_TRUE(waitNotRunning());
    EXPECT_TRUE(holder->HasFailed());
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(events.empty());
}

TEST_F(ManIfaceTest, AnswersProxyCredentialQueriesFromTheProxySettings) {
    struct Case {
        std::string query;
        std::string user;
        std::string password;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {">PASSWORD:Need 'HTTP Proxy' username/password",
         "",
         "pa ss\"",
         {"username \"HTTP Proxy\" \"\"", "password \"HTTP Proxy\" \"pa ss\"\""}},
        {">PASSWORD:Need 'SOCKS Proxy' username/password",
         "fenlo",
         "x",
         {"username \"SOCKS Proxy\" \"fenlo\"", "password \"SOCKS Proxy\" \"x\""}},
    };
    holder->StartThread(server.port());
    server.accept();
    for (const Case& c : cases) {
        proxy->setUsername(c.user);
        proxy->setPassword(c.password);
        server.send(c.query);
        for (const std::string& line : c.lines) {
            EXPECT_EQ(server.readLine(), line) << c.query;
        }
    }
    // An unknown realm gets no answer: the next line the server sees is the signal.
    server.send(">PASSWORD:Need 'Auth' username/password");
    holder->cmd_signal("SIGUSR1");
    EXPECT_EQ(server.readLine(), "signal SIGUSR1");
    holder->EndThread();
}

TEST_F(ManIfaceTest, GivesUpAfterTenAttemptsWhenNothingListens) {
    uint16_t port = 0;
    {
        FakeManagement closed;  // a port that nothing listens on once it is gone
        port = closed.port();
    }
    holder->StartThread(port);
    EXPECT_TRUE(holder->IsRunning());
    EXPECT_TRUE(waitNotRunning());
    EXPECT_TRUE(holder->HasFailed());
    holder->JoinThread();
    EXPECT_FALSE(holder->HasFailed());
}

TEST_F(ManIfaceTest, RefusesSignalsAndJoinsWithoutAClient) {
    SetLogOutputMode(LogToConsole);
    testing::internal::CaptureStdout();
    holder->cmd_signal("SIGTERM");
    holder->JoinThread();
    holder->EndThread();
    const std::string log = testing::internal::GetCapturedStdout();
    for (const char* line : {":cmd_signal: Cannot queue signal, client not yet created\n",
                             ":JoinThread: Cannot join thread, client not yet created\n",
                             ":EndThread: Cannot end thread, client not yet created\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    }
    EXPECT_FALSE(holder->IsRunning());
    EXPECT_FALSE(holder->HasFailed());
}

TEST_F(ManIfaceTest, AClientEndedBeforeTheRunIsOverCountsAsFailedUntilTheRunIsJoined) {
    holder->StartThread(server.port());
    server.accept();
    EXPECT_FALSE(holder->HasFailed());
    // As when OpenVPN reports that its management port is taken: OpenVPN still runs, unreachable.
    holder->EndThread();
    EXPECT_FALSE(holder->IsRunning());
    EXPECT_TRUE(holder->HasFailed());
    holder->JoinThread();
    EXPECT_FALSE(holder->HasFailed());
}
