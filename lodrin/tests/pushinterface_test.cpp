#include "liblodrin/pushinterface.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "enginetestutil.h"
#include "liblodrin/clock.h"
#include "liblodrin/pushinterface.priv.h"
#include "logger.h"

using namespace Lodrin;
using namespace EngineTest;
using Clk = std::chrono::steady_clock;

namespace {

// The agent's version as the steward hands it over, named in every greeting.
const char* const kVersion = "Test device (libfenlo/0.8.0; liblodrin/0.4.0)";

// d1 and d3 are read by pull applications from 127.0.0.1 (ports 502 and 503); c1 pushes by itself.
const char* const kConfig = R"({"config":"cfg-1","devices":[
 {"id":"d1","protocol":"modbus","ipAddress":"127.0.0.1","port":502,"key":"modkey1","variables":[
   {"id":1,"address":"40001","typeDesc":"int32"},
   {"id":2,"address":"name","typeDesc":"str","maxStringLength":5},
   {"id":3,"address":"coil","typeDesc":"bool"},
   {"id":4,"address":"temp","typeDesc":"float64"},
   {"id":5,"address":"small","typeDesc":"uint8"},
   {"id":6,"address":"text","typeDesc":"str"},
   {"id":7,"address":"big","typeDesc":"str","maxStringLength":65535},
   {"id":12,"address":"twelve","typeDesc":"int16"}]},
 {"id":"d3","protocol":"modbus","ipAddress":"127.0.0.1","port":503,"key":"other3","variables":[
   {"id":1,"address":"x","typeDesc":"int16"}]},
 {"id":"c1","protocol":"custom","key":"custkey","variables":[
   {"id":1,"address":"x","typeDesc":"uint16"}]}]})";

// The same without c1.
const char* const kConfigWithoutC1 = R"({"config":"cfg-2","devices":[
 {"id":"d1","protocol":"modbus","ipAddress":"127.0.0.1","port":502,"key":"modkey1","variables":[
   {"id":1,"address":"40001","typeDesc":"int32"}]}]})";

// Any line that gets a known reply and changes nothing: it shows that every line before it was handled.
const char* const kPing = "DEVC\n";
const char* const kPong = "EROR Missing argument: deviceip";

// A blocking TCP client on 127.0.0.1 whose reads give up after a time.
class Client {
public:
    // `source`: the client's own address (any of 127.0.0.0/8), else the system's choice.
    explicit Client(uint16_t port, int receiveBuffer = 0, int sendBuffer = 0, const char* source = nullptr,
                    const char* destination = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (source != nullptr) {
            sockaddr_in own{};
            own.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &own.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&own), sizeof own);
        }
        if (receiveBuffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        if (sendBuffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        }
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, destination, &address.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }

    bool send(const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // The next line without its line feed; nothing when the time ran out or the server closed.
    std::optional<std::string> readLine(int timeoutMs = 5000) {
        const auto deadline = Clk::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            if (!fill_(deadline)) {
                return std::nullopt;
            }
        }
    }

    // True when the server ends the connection within the time; what it still sent is in `rest`.
    bool waitClosed(int timeoutMs = 5000, std::string* rest = nullptr) {
        const auto deadline = Clk::now() + std::chrono::milliseconds(timeoutMs);
        while (!closed_) {
            if (!fill_(deadline) && !closed_) {
                return false;
            }
        }
        if (rest) {
            *rest = buffer_;
        }
        return true;
    }

    int fd() const { return fd_; }

private:
    // Reads once; false on time-out or when the connection ended.
    bool fill_(Clk::time_point deadline) {
        if (closed_) {
            return false;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clk::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string buffer_;
};

std::vector<TimedPointValue> drain(const std::shared_ptr<InputQueue>& queue) {
    std::vector<TimedPointValue> values;
    TimedPointValue value;
    while (queue && queue->pop(value)) {
        values.push_back(value);
    }
    return values;
}

template <typename Predicate>
bool waitFor(Predicate predicate, int timeoutMs = 5000) {
    const auto deadline = Clk::now() + std::chrono::milliseconds(timeoutMs);
    while (!predicate()) {
        if (Clk::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class LogLevel {
public:
    explicit LogLevel(uint16_t level) : saved_(Fenlo::GetLogLevel()) { Fenlo::SetLogLevel(level); }
    ~LogLevel() { Fenlo::SetLogLevel(saved_); }

private:
    uint16_t saved_;
};

class PushInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        registry_ = std::make_shared<DeviceRegistry>(5, 100);
        registry_->loadConfig(kConfig);
        ASSERT_EQ(registry_->getDeviceIds().size(), 3u);
    }

    void TearDown() override {
        if (server_) {
            server_->stop();
        }
    }

    void startServer(const PushInterfaceLimits& limits = PushInterfaceLimits()) {
        server_ = std::make_unique<PushInterface>(registry_, 0, limits, [this] {
            if (realTime_) {
                return Clock::now();
            }
            return ticking_ ? time_.fetch_add(1) + 1 : time_.load();
        });
        server_->setVersion(kVersion);
        server_->start();
        port_ = server_->port();
        ASSERT_NE(port_, 0);
    }

    // A client past its greeting.
    std::unique_ptr<Client> connect(const char* source = nullptr) {
        auto client = std::make_unique<Client>(port_, 0, 0, source);
        EXPECT_TRUE(client->connected());
        EXPECT_EQ(client->readLine(), "HELO " + std::string(kVersion));
        return client;
    }

    // Sends the lines and expects exactly these replies, in order, and nothing more.
    void exchange(Client& client, const std::string& lines, const std::vector<std::string>& replies) {
        ASSERT_TRUE(client.send(lines + kPing));
        for (const std::string& expected : replies) {
            EXPECT_EQ(client.readLine(), expected) << "after " << lines;
        }
        EXPECT_EQ(client.readLine(), kPong) << "after " << lines;
    }

    void select(Client& client, const std::string& device, const std::string& key) {
        exchange(client, "DEVC " + device + " " + key + "\n", {"DEVC OK"});
    }

    std::string pullAppKey(const std::string& id) { return registry_->getDevice(id)->pullAppKey; }

    std::shared_ptr<DeviceRegistry> registry_;
    std::unique_ptr<PushInterface> server_;
    uint16_t port_ = 0;
    // Engine time as the server sees it.
    std::atomic<uint64_t> time_{1700000000000};
    // Moves the clock on by a millisecond at every reading, for floods of one variable that must all
    // be taken.
    std::atomic<bool> ticking_{false};
    // The engine clock itself, for clients held back until it has caught up.
    std::atomic<bool> realTime_{false};
};

}  // namespace

TEST_F(PushInterfaceTest, GreetsWithTheVersionAndTellsWhetherRealTimeIsOn) {
    startServer();
    auto plain = connect();
    exchange(*plain, "", {});  // no RTCH while real-time logging is off

    registry_->setRealTimeEnabled(true);
    auto second = connect();
    EXPECT_EQ(second->readLine(), "RTCH 1");
    exchange(*second, "", {});

    server_->realTimeChanged();
    EXPECT_EQ(plain->readLine(), "RTCH 1");
    EXPECT_EQ(second->readLine(), "RTCH 1");
    registry_->setRealTimeEnabled(false);
    server_->realTimeChanged();
    EXPECT_EQ(plain->readLine(), "RTCH 0");
    EXPECT_EQ(second->readLine(), "RTCH 0");

    server_->Broadcast("ANY line");
    EXPECT_EQ(plain->readLine(), "ANY line");
    EXPECT_EQ(second->readLine(), "ANY line");
}

TEST_F(PushInterfaceTest, SelectsTheDeviceByAddressIdOrDashWithEitherKey) {
    // Every refusal on one connection: more wrong selections than a guesser is allowed.
    PushInterfaceLimits limits;
    limits.maxWrongSelections = 100;
    startServer(limits);
    auto c = connect();
    exchange(*c, "DEVC\nDEVC    \n", {kPong, kPong});
    exchange(*c, "DEVC 127.0.0.1\nDEVC   127.0.0.1   \n",
             {"EROR Missing argument: devicekey", "EROR Missing argument: devicekey"});
    exchange(*c, "DEVC 10.9.9.9 modkey1\nDEVC 127.0.0.1;504 modkey1\nDEVC nodevice custkey\n",
             {"EROR Invalid argument: deviceip not found", "EROR Invalid argument: deviceip not found",
              "EROR Invalid argument: deviceip not found"});
    exchange(
        *c, "DEVC 127.0.0.1 wrong\nDEVC 127.0.0.1 other3\nDEVC c1 custkeyX\nDEVC 127.0.0.1  modkey1\n",
        {"EROR Invalid argument: devicekey does not match", "EROR Invalid argument: devicekey does not match",
         "EROR Invalid argument: devicekey does not match",
         "EROR Invalid argument: devicekey does not match"});
    // No device is selected by any of these.
    exchange(*c, "INFO\n", {"EROR No device selected"});

    const std::string d1 = "INFO " + DeviceRegistry::deviceDescription(*registry_->getDevice("d1"));
    const std::string d3 = "INFO " + DeviceRegistry::deviceDescription(*registry_->getDevice("d3"));
    const std::string c1 = "INFO " + DeviceRegistry::deviceDescription(*registry_->getDevice("c1"));
    // Address with the configured key, address and port, the dash forms with the pull-application key,
    // the device ID; each later DEVC replaces the selection.
    exchange(*c, "DEVC 127.0.0.1 modkey1\nINFO\n", {"DEVC OK", d1});
    exchange(*c, "DEVC 127.0.0.1;503 other3\nINFO\n", {"DEVC OK", d3});
    exchange(*c, "DEVC - " + pullAppKey("d1") + "\nINFO\n", {"DEVC OK", d1});
    exchange(*c, "DEVC -;503 " + pullAppKey("d3") + "\nINFO\n", {"DEVC OK", d3});
    exchange(*c, "DEVC c1 custkey\nINFO\n", {"DEVC OK", c1});
    exchange(*c, "DEVC d1 " + pullAppKey("d1") + "\nINFO\n", {"DEVC OK", d1});
    // A failed DEVC keeps the earlier selection; the fifth character is skipped whatever it is.
    exchange(*c, "DEVC c1 nope\nINFO\nDEVCxc1 custkey\nINFOrmation please\n",
             {"EROR Invalid argument: devicekey does not match", d1, "DEVC OK", c1});
}

TEST_F(PushInterfaceTest, AnswersEveryMalformedDataLine) {
    startServer();
    auto c = connect();
    exchange(*c, "1\n@40001\n", {"EROR Invalid format for data push", "EROR Invalid format for data push"});
    exchange(*c, "1=5\n@40001=5\n", {"EROR No device selected", "EROR No device selected"});
    select(*c, "127.0.0.1", "modkey1");
    exchange(*c, "12x=1\n70000=1\n1 2=3\n",
             {"EROR Invalid format for data push by ID", "EROR Invalid format for data push by ID",
              "EROR Invalid format for data push by ID"});
    exchange(*c, "99=1\n@nothere=1\n0=1\n",
             {"TGNF Invalid address or ID for data push", "TGNF Invalid address or ID for data push",
              "TGNF Invalid address or ID for data push"});
    // No reply: the error message without a variable for it, the greeting, any other word, and a line
    // starting with a letter, which is a command word.
    exchange(*c, "@__velmora_error_msg__=device unreachable\nHELO pullapp\nWHAT now\nx=1\nhello=1\n", {});
    // Invalid values (one reply per variable and second), a string longer than its variable allows.
    exchange(*c, "1=abc\n3=true\n5=256\n2=6,abcdef\n",
             {"INVL Invalid value for tag #1 @40001", "INVL Invalid value for tag #3 @coil",
              "INVL Invalid value for tag #5 @small", "INVL Value too long for tag #2 @name"});
    EXPECT_TRUE(drain(registry_->getRealTimeInput("d1")).empty());
}

TEST_F(PushInterfaceTest, SendsOneInvalidReplyPerVariableAndSecondOverAllConnections) {
    startServer();
    auto a = connect();
    auto b = connect();
    select(*a, "127.0.0.1", "modkey1");
    select(*b, "127.0.0.1", "modkey1");
    exchange(*a, "1=x\n1=y\n", {"INVL Invalid value for tag #1 @40001"});
    time_ += 999;
    exchange(*b, "1=x\n@40001=z\n3=maybe\n", {"INVL Invalid value for tag #3 @coil"});
    time_ += 1;
    exchange(*b, "1=x\n1=x\n3=maybe\n", {"INVL Invalid value for tag #1 @40001"});
    // Rejected values never reach the queues.
    EXPECT_TRUE(drain(registry_->getRealTimeInput("d1")).empty());
}

TEST_F(PushInterfaceTest, PutsValuesIntoTheThreeQueuesOfTheDevice) {
    startServer();
    auto c = connect();
    select(*c, "127.0.0.1", "modkey1");
    // Leading blanks are dropped; trailing ones too, except for strings, which keep them.
    exchange(*c, "1=-42\n@coil=T\n4=  2.5  \n@ name =5,hello\n12=  42  \n6=  4,42  \n6=2,42  \n5=255\n",
             {"INVL Invalid value for tag #6 @text"});
    for (const auto& queue : {registry_->getRealTimeInput("d1"), registry_->getHistoricalInput("d1"),
                              registry_->getAlarmInput("d1")}) {
        const std::vector<TimedPointValue> values = drain(queue);
        ASSERT_EQ(values.size(), 7u);
        EXPECT_EQ(PointValue(values[0]), PointValue(1, int32_t(-42)));
        EXPECT_EQ(PointValue(values[1]), PointValue(3, true));
        EXPECT_EQ(PointValue(values[2]), PointValue(4, 2.5));
        EXPECT_EQ(PointValue(values[3]), PointValue(2, "hello"));
        EXPECT_EQ(PointValue(values[4]), PointValue(12, int16_t(42)));
        EXPECT_EQ(PointValue(values[5]), PointValue(6, "42  "));
        EXPECT_EQ(PointValue(values[6]), PointValue(5, uint8_t(255)));
        for (const TimedPointValue& value : values) {
            EXPECT_EQ(value.timestamp, time_.load());
        }
    }
    EXPECT_TRUE(drain(registry_->getRealTimeInput("d3")).empty());

    // A custom device's values go to its own queues.
    select(*c, "c1", "custkey");
    exchange(*c, "1=7\n", {});
    const auto values = drain(registry_->getAlarmInput("c1"));
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(PointValue(values[0]), PointValue(1, uint16_t(7)));
}

TEST_F(PushInterfaceTest, TakesLinesAsTheyComeInSegments) {
    startServer();
    auto c = connect();
    // Three lines in one segment, with every kind of line end.
    exchange(*c, "DEVC 127.0.0.1 modkey1\r\n1=1\r\n\r\n\n1=2\r1=3\n", {"DEVC OK"});
    // A line split over segments is handled once complete.
    ASSERT_TRUE(c->send("1="));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(c->send("4"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(c->send("\r"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(c->send("\n@40001=5"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    exchange(*c, "\n", {});
    const auto values = drain(registry_->getRealTimeInput("d1"));
    ASSERT_EQ(values.size(), 5u);
    const int32_t expected[] = {1, 2, 3, 4, 5};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(PointValue(values[i]), PointValue(1, expected[i]));
    }
    // A maximal string value fits in one line.
    exchange(*c, "7=65535," + std::string(65535, 's') + "\n", {});
    const auto big = drain(registry_->getRealTimeInput("d1"));
    ASSERT_EQ(big.size(), 1u);
    EXPECT_EQ(big[0].str.size(), 65535u);
}

TEST_F(PushInterfaceTest, ExitClosesWithoutReplyAfterTheRepliesBeforeIt) {
    startServer();
    auto c = connect();
    ASSERT_TRUE(c->send("EXIT\n"));
    std::string rest;
    EXPECT_TRUE(c->waitClosed(5000, &rest));
    EXPECT_EQ(rest, "");

    auto d = connect();
    ASSERT_TRUE(d->send("INFO\nEXIT\nINFO\n"));
    EXPECT_TRUE(d->waitClosed(5000, &rest));
    EXPECT_EQ(rest, "EROR No device selected\n");
    EXPECT_TRUE(waitFor([&] { return server_->connectionCount() == 0; }));
}

TEST_F(PushInterfaceTest, ConfigChangeRefreshesDevicesAndDropsThoseWhoseDeviceVanished) {
    startServer();
    auto onD1 = connect();
    auto onC1 = connect();
    auto none = connect();
    select(*onD1, "127.0.0.1", "modkey1");
    select(*onC1, "c1", "custkey");
    const auto oldQueue = registry_->getRealTimeInput("d1");

    registry_->loadConfig(kConfigWithoutC1);
    server_->configChanged();
    EXPECT_EQ(onD1->readLine(), "IFCH");
    EXPECT_EQ(none->readLine(), "IFCH");
    std::string rest;
    EXPECT_TRUE(onC1->waitClosed(5000, &rest));
    EXPECT_EQ(rest, "");

    // The connection on d1 now feeds the new chain of d1 and describes the new d1.
    exchange(*onD1, "1=9\nINFO\n",
             {"INFO " + DeviceRegistry::deviceDescription(*registry_->getDevice("d1"))});
    EXPECT_TRUE(drain(oldQueue).empty());
    const auto values = drain(registry_->getRealTimeInput("d1"));
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(PointValue(values[0]), PointValue(1, int32_t(9)));
    EXPECT_TRUE(waitFor([&] { return server_->connectionCount() == 2; }));
}

TEST_F(PushInterfaceTest, StopClosesEveryConnectionAndStartListensAgain) {
    startServer();
    auto a = connect();
    auto b = connect();
    select(*a, "127.0.0.1", "modkey1");
    {
        LogCapture log;
        server_->stop();
        EXPECT_TRUE(a->waitClosed());
        EXPECT_TRUE(b->waitClosed());
        EXPECT_EQ(server_->connectionCount(), 0u);
        EXPECT_EQ(server_->port(), 0);
        server_->stop();
        EXPECT_TRUE(log.contains("Cannot stop thread, not yet running")) << log.text();
    }
    Client refused(port_);
    EXPECT_FALSE(refused.connected());

    server_->start();
    port_ = server_->port();
    ASSERT_NE(port_, 0);
    auto c = connect();
    select(*c, "c1", "custkey");
}

TEST_F(PushInterfaceTest, TracesLinesAtGarrulWithoutTheKey) {
    startServer();
    auto c = connect();
    LogLevel level(8);
    LogCapture log;
    select(*c, "c1", "custkey");
    exchange(*c, "1=3\n", {});
    const std::string text = log.text();
    EXPECT_NE(text.find("[push-interface] R DEVC c1 ***"), std::string::npos) << text;
    EXPECT_EQ(text.find("custkey"), std::string::npos) << text;
    EXPECT_NE(text.find("[push-interface] R 1=3"), std::string::npos) << text;
    EXPECT_NE(text.find("[push-interface] W DEVC OK"), std::string::npos) << text;
    EXPECT_NE(text.find("Selected device  c1"), std::string::npos) << text;
}

// Outside input: the bounds the protocol lacks.

TEST_F(PushInterfaceTest, ClosesAConnectionWhoseLineIsTooLong) {
    PushInterfaceLimits limits;
    startServer(limits);
    auto other = connect();
    auto c = connect();
    LogCapture log;
    ASSERT_TRUE(c->send(std::string(limits.maxLineLength + 1, '7')));
    EXPECT_TRUE(c->waitClosed());
    // Also when the line end comes in the same segment.
    auto d = connect();
    d->send("1=" + std::string(limits.maxLineLength, '1') + "\n");
    EXPECT_TRUE(d->waitClosed());
    exchange(*other, "", {});
    EXPECT_TRUE(waitFor([&] { return server_->connectionCount() == 1; }));
    EXPECT_TRUE(log.contains("sent a line longer than 69632 bytes; closing the connection")) << log.text();
}

TEST_F(PushInterfaceTest, ClosesAClientThatNeverReadsItsReplies) {
    startServer();
    auto reader = connect();
    select(*reader, "127.0.0.1", "modkey1");
    // A small receive window, and no reading: replies pile up in the server.
    Client sink(port_, 4096);
    ASSERT_TRUE(sink.connected());
    ASSERT_TRUE(waitFor([&] { return server_->connectionCount() == 2; }));
    const timeval sendTimeout{0, 200000};
    ::setsockopt(sink.fd(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    std::string burst;
    for (int i = 0; i < 10000; ++i) {
        burst += "DEVC\n";
    }
    LogCapture log;
    const auto deadline = Clk::now() + std::chrono::seconds(60);
    size_t bursts = 0;
    bool closed = false;
    while (Clk::now() < deadline) {
        if (!sink.send(burst)) {
            if (errno == EPIPE || errno == ECONNRESET) {
                closed = true;
                break;
            }
        }
        ++bursts;
        // The other client is served all the while.
        if (bursts % 20 == 0) {
            exchange(*reader, "1=1\n", {});
        }
        if (server_->connectionCount() == 1) {
            closed = true;
            break;
        }
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(waitFor([&] { return server_->connectionCount() == 1; }));
    exchange(*reader, "INFO\n", {"INFO " + DeviceRegistry::deviceDescription(*registry_->getDevice("d1"))});
    EXPECT_TRUE(log.contains("does not read its replies")) << log.text().substr(0, 2000);
}

TEST_F(PushInterfaceTest, KeepsServingOthersWhileOneClientFloods) {
    ticking_ = true;
    startServer();
    // A small send buffer, so that the flood reaches the server only as fast as it reads.
    Client flooder(port_, 0, 16384);
    ASSERT_EQ(flooder.readLine(), "HELO " + std::string(kVersion));
    auto other = connect();
    select(flooder, "127.0.0.1", "modkey1");
    select(*other, "127.0.0.1", "modkey1");
    const auto values = [](int from, int to) {
        std::string lines;
        for (int i = from; i < to; ++i) {
            lines += "1=" + std::to_string(i) + "\n";
        }
        return lines;
    };
    // More than half an input queue: the server stops reading the flooder until the queues drain, so
    // the device's chain (here a thread) takes the values as they come.
    constexpr int kHalf = 32000;
    std::vector<TimedPointValue> received;
    std::atomic<bool> draining{true};
    std::thread chain([&] {
        while (draining) {
            for (const auto& value : drain(registry_->getRealTimeInput("d1"))) {
                received.push_back(value);
            }
            drain(registry_->getHistoricalInput("d1"));
            drain(registry_->getAlarmInput("d1"));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const std::string secondHalf = values(kHalf, 2 * kHalf);
    ASSERT_TRUE(flooder.send(values(0, kHalf)));
    // The other client's value is on its way before the second half of the flood is: the server must
    // take it in while the flood goes on, not after it.
    ASSERT_TRUE(other->send("1=-1\n" + std::string(kPing)));
    std::thread rest([&] { flooder.send(secondHalf); });
    EXPECT_EQ(other->readLine(), kPong);
    rest.join();
    exchange(flooder, "", {});
    exchange(*other, "", {});
    draining = false;
    chain.join();
    for (const auto& value : drain(registry_->getRealTimeInput("d1"))) {
        received.push_back(value);
    }

    ASSERT_EQ(received.size(), static_cast<size_t>(2 * kHalf + 1));
    size_t otherAt = received.size();
    int32_t next = 0;
    for (size_t i = 0; i < received.size(); ++i) {
        if (received[i].payload.i32 == -1) {
            otherAt = i;
        } else {
            EXPECT_EQ(received[i].payload.i32, next++) << i;
        }
    }
    EXPECT_LT(otherAt, received.size() - 1);
}

// Back-pressure: a device whose chain falls behind is not read from until its input queues drain, so
// the client's sends wait in TCP and no accepted value is dropped; other clients are served meanwhile.
TEST_F(PushInterfaceTest, StopsReadingAClientWhoseDeviceInputIsFullUntilItDrains) {
    ticking_ = true;
    startServer();
    Client flooder(port_, 0, 16384);
    ASSERT_EQ(flooder.readLine(), "HELO " + std::string(kVersion));
    select(flooder, "127.0.0.1", "modkey1");
    auto other = connect();
    select(*other, "c1", "custkey");
    constexpr int kTotal = 3 * static_cast<int>(ProcessorBase::kInputMax);
    std::string lines;
    for (int i = 0; i < kTotal; ++i) {
        lines += "1=" + std::to_string(i) + "\n";
    }
    LogCapture log;
    std::thread sender([&] { flooder.send(lines); });
    const auto input = registry_->getHistoricalInput("d1");
    ASSERT_TRUE(waitFor([&] { return input->size() >= ProcessorBase::kInputMax / 2; }));
    // Nothing drains: the server waits with the rest, its queues within their length.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(input->size(), ProcessorBase::kInputMax);
    exchange(*other, "INFO\n", {"INFO " + DeviceRegistry::deviceDescription(*registry_->getDevice("c1"))});

    std::vector<int32_t> taken;
    const auto deadline = Clk::now() + std::chrono::seconds(60);
    while (taken.size() < static_cast<size_t>(kTotal) && Clk::now() < deadline) {
        for (const auto& value : drain(input)) {
            taken.push_back(value.payload.i32);
        }
        drain(registry_->getRealTimeInput("d1"));
        drain(registry_->getAlarmInput("d1"));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    sender.join();
    ASSERT_EQ(taken.size(), static_cast<size_t>(kTotal));
    for (int i = 0; i < kTotal; ++i) {
        ASSERT_EQ(taken[static_cast<size_t>(i)], i);
    }
    EXPECT_FALSE(log.contains("dropped")) << log.text();
}

// A client pushing one variable faster than one value per millisecond is not refused: its connection
// is read no further until the clock catches up with the stamps, then goes on by itself, while other
// clients are served.
TEST_F(PushInterfaceTest, HoldsBackAVariablePushedFasterThanTheClockAndTakesEveryValue) {
    realTime_ = true;
    startServer();
    auto flooder = connect();
    select(*flooder, "127.0.0.1", "modkey1");
    constexpr int kTotal = 2000;
    std::string lines;
    for (int i = 0; i < kTotal; ++i) {
        lines += "1=" + std::to_string(i) + "\n";
    }
    const uint64_t start = Clock::now();
    ASSERT_TRUE(flooder->send(lines + kPing));
    const auto input = registry_->getHistoricalInput("d1");
    std::vector<TimedPointValue> taken;
    ASSERT_TRUE(waitFor([&] {
        for (const auto& value : drain(input)) {
            taken.push_back(value);
        }
        return taken.size() > PushSession::kMaxStampLead;
    }));

    // Meanwhile another client selects, pushes, asks and leaves.
    auto other = connect();
    exchange(*other, "DEVC c1 custkey\n1=5\nINFO\n",
             {"DEVC OK", "INFO " + DeviceRegistry::deviceDescription(*registry_->getDevice("c1"))});
    ASSERT_TRUE(other->send("EXIT\n"));
    EXPECT_TRUE(other->waitClosed());
    EXPECT_EQ(drain(registry_->getHistoricalInput("c1")).size(), 1u);
    for (const auto& value : drain(input)) {
        taken.push_back(value);
    }
    EXPECT_LT(taken.size(), static_cast<size_t>(kTotal)) << "the flood was not held back";

    EXPECT_EQ(flooder->readLine(10000), kPong);
    const uint64_t end = Clock::now();
    for (const auto& value : drain(input)) {
        taken.push_back(value);
    }
    ASSERT_EQ(taken.size(), static_cast<size_t>(kTotal));
    for (size_t i = 0; i < taken.size(); ++i) {
        ASSERT_EQ(taken[i].payload.i32, static_cast<int32_t>(i));
        ASSERT_GE(taken[i].timestamp, start);
        // Consecutive while the flood stays ahead of the clock; a resume that comes late on a busy
        // machine stamps with the clock instead, which is later still.
        if (i > 0) {
            ASSERT_GT(taken[i].timestamp, taken[i - 1].timestamp) << i;
        }
    }
    EXPECT_LE(taken.back().timestamp, end + PushSession::kMaxStampLead);
}

TEST_F(PushInterfaceTest, ServesTwoHundredConnectionsAtOnce) {
    // Every client pushes the same variable, a millisecond each: the clock has to move on.
    realTime_ = true;
    startServer();
    constexpr size_t kClients = 200;
    std::vector<std::unique_ptr<Client>> clients;
    for (size_t i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Client>(port_));
        ASSERT_TRUE(clients.back()->connected()) << i;
    }
    const std::string greeting = "HELO " + std::string(kVersion);
    for (auto& client : clients) {
        ASSERT_TRUE(
            client->send("DEVC 127.0.0.1 modkey1\n1=" + std::to_string(&client - &clients[0]) + "\nINFO\n"));
    }
    const std::string info = "INFO " + DeviceRegistry::deviceDescription(*registry_->getDevice("d1"));
    for (auto& client : clients) {
        EXPECT_EQ(client->readLine(), greeting);
        EXPECT_EQ(client->readLine(), "DEVC OK");
        EXPECT_EQ(client->readLine(), info);
    }
    EXPECT_EQ(server_->connectionCount(), kClients);
    EXPECT_EQ(drain(registry_->getRealTimeInput("d1")).size(), kClients);
    server_->Broadcast("IFCH");
    for (auto& client : clients) {
        EXPECT_EQ(client->readLine(), "IFCH");
    }
}

TEST_F(PushInterfaceTest, RefusesConnectionsBeyondTheCapAtOnce) {
    PushInterfaceLimits limits;
    limits.maxConnections = 3;
    startServer(limits);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(connect());
        select(*clients.back(), "d1", "modkey1");
    }
    LogCapture log;
    for (int i = 0; i < 3; ++i) {
        Client refused(port_);
        ASSERT_TRUE(refused.connected());
        std::string rest;
        EXPECT_TRUE(refused.waitClosed(5000, &rest));
        EXPECT_EQ(rest, "");
    }
    // One report for all three.
    const std::string text = log.text();
    const size_t first = text.find("Push interface refused a connection from 127.0.0.1:");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("Push interface refused", first + 1), std::string::npos) << text;

    for (auto& client : clients) {
        exchange(*client, "", {});
    }
    clients.pop_back();
    EXPECT_TRUE(waitFor([&] { return server_->connectionCount() == 2; }));
    auto again = connect();
    exchange(*again, "", {});
}

TEST_F(PushInterfaceTest, ReportsAListenerThatCannotBind) {
    startServer();
    LogCapture log;
    PushInterface second(registry_, port_);
    second.start();
    EXPECT_EQ(second.port(), 0);
    second.stop();
    EXPECT_TRUE(
        log.contains("Could not listen on 0.0.0.0:" + std::to_string(port_) + ": Address already in use ("))
        << log.text();
    // The first one goes on.
    auto c = connect();
    exchange(*c, "", {});
}

// The line handling without sockets.

namespace {

struct LineHarness {
    explicit LineHarness(DeviceRegistry& registry) {
        context.registry = &registry;
        context.limiter = &limiter;
        context.clock = [this] { return time; };
        context.reply = [this](const std::string& line) { replies.push_back(line); };
        context.peerAddress = [this](std::string& address) {
            address = peer;
            return !peer.empty();
        };
    }
    std::vector<std::string> handle(const std::string& line,
                                    PushLineOutcome expected = PushLineOutcome::KEEP) {
        replies.clear();
        EXPECT_EQ(handlePushLine(context, session, line), expected) << line;
        // As the connection does once the lines of a read are handled.
        session.flushValues();
        return replies;
    }

    PushRejectionLimiter limiter;
    PushLineContext context;
    PushSession session;
    std::vector<std::string> replies;
    uint64_t time = 100000;
    std::string peer = "127.0.0.1";
};

using Replies = std::vector<std::string>;

}  // namespace

TEST_F(PushInterfaceTest, LineHandlingLimitsInvalidRepliesByTheEngineClock) {
    LineHarness h(*registry_);
    EXPECT_EQ(h.handle("DEVC - " + pullAppKey("d1")), Replies{"DEVC OK"});
    EXPECT_EQ(h.handle("1=x"), Replies{"INVL Invalid value for tag #1 @40001"});
    h.time += 999;
    EXPECT_EQ(h.handle("1=x"), Replies{});
    EXPECT_EQ(h.handle("2=9,too long!"), Replies{"INVL Value too long for tag #2 @name"});
    h.time += 1;
    EXPECT_EQ(h.handle("2=9,too long!"), Replies{});
    EXPECT_EQ(h.handle("1=y"), Replies{"INVL Invalid value for tag #1 @40001"});
    EXPECT_EQ(h.handle("1=7"), Replies{});
    const auto values = drain(registry_->getHistoricalInput("d1"));
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].timestamp, h.time);
}

TEST_F(PushInterfaceTest, LineHandlingGivesEachValueOfAVariableItsOwnMillisecond) {
    LineHarness h(*registry_);
    EXPECT_EQ(h.handle("DEVC - " + pullAppKey("d1")), Replies{"DEVC OK"});
    // A burst handled within one millisecond: no value of variable 1 may hide another.
    for (const char* line : {"1=1", "1=2", "3=t", "1=3"}) {
        EXPECT_EQ(h.handle(line), Replies{});
    }
    h.time += 10;
    EXPECT_EQ(h.handle("1=4"), Replies{});
    std::vector<std::pair<uint16_t, uint64_t>> stamps;
    for (const auto& value : drain(registry_->getHistoricalInput("d1"))) {
        stamps.emplace_back(value.id, value.timestamp);
    }
    const uint64_t t = h.time - 10;
    EXPECT_EQ(stamps, (std::vector<std::pair<uint16_t, uint64_t>>{
                          {1, t}, {1, t + 1}, {3, t}, {1, t + 2}, {1, t + 10}}));
}

// The values of one read wait until its lines are handled, then go to their device's queues together:
// a read that selects another device half-way still gives each device its own values, in order.
TEST_F(PushInterfaceTest, LineHandlingQueuesTheValuesOfAReadForTheDeviceTheyWerePushedTo) {
    LineHarness h(*registry_);
    const std::vector<std::string> read = {"DEVC d1 " + pullAppKey("d1"), "1=1", "1=2",
                                           "DEVC d3 " + pullAppKey("d3"), "1=3"};
    for (const std::string& line : read) {
        EXPECT_EQ(handlePushLine(h.context, h.session, line), PushLineOutcome::KEEP) << line;
    }
    EXPECT_TRUE(drain(registry_->getHistoricalInput("d3")).empty());
    h.session.flushValues();
    auto payloads = [this](const std::string& device) {
        std::vector<std::string> out;
        for (const auto& value : drain(registry_->getHistoricalInput(device))) {
            out.push_back(value.toText());
        }
        return out;
    };
    EXPECT_EQ(payloads("d1"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(payloads("d3"), (std::vector<std::string>{"3"}));
    EXPECT_EQ(h.replies, (Replies{"DEVC OK", "DEVC OK"}));
}

// A burst of one variable: each value is stamped a millisecond after the one before, never more than
// the lead ahead of the clock. The value that would go further is held back without a reply until
// the clock reaches the session's resume time, well within the lead, and is then taken.
TEST_F(PushInterfaceTest, LineHandlingHoldsAValueBackUntilTheClockCatchesUpWithItsStamp) {
    LineHarness h(*registry_);
    EXPECT_EQ(h.handle("DEVC - " + pullAppKey("d1")), Replies{"DEVC OK"});
    const uint64_t start = h.time;
    const uint64_t lead = PushSession::kMaxStampLead;
    for (uint64_t i = 0; i <= lead; ++i) {
        ASSERT_EQ(h.handle("1=" + std::to_string(i)), Replies{}) << i;
    }
    EXPECT_EQ(h.handle("1=101", PushLineOutcome::WAIT), Replies{});
    EXPECT_EQ(h.session.resumeAt, start + 1 + PushSession::kResumeSlack);
    h.time = h.session.resumeAt;
    EXPECT_EQ(h.handle("1=101"), Replies{});

    // The rest of a burst of 3,000, each value taken as soon as the clock lets it.
    std::vector<uint64_t> clockAtTaking(lead + 2, 0);
    for (int i = 102; i < 3000;) {
        const std::string line = "1=" + std::to_string(i);
        if (handlePushLine(h.context, h.session, line) == PushLineOutcome::WAIT) {
            ASSERT_GT(h.session.resumeAt, h.time);
            h.time = h.session.resumeAt;
            continue;
        }
        clockAtTaking.push_back(h.time);
        ++i;
    }
    EXPECT_EQ(h.replies, Replies{});
    // Other variables keep their own stamps.
    EXPECT_EQ(h.handle("3=t"), Replies{});
    const auto taken = drain(registry_->getHistoricalInput("d1"));
    ASSERT_EQ(taken.size(), 3001u);
    for (size_t i = 0; i < 3000; ++i) {
        ASSERT_EQ(taken[i].payload.i32, static_cast<int32_t>(i));
        ASSERT_EQ(taken[i].timestamp, start + i);
        if (i > lead + 1) {
            ASSERT_LE(taken[i].timestamp, clockAtTaking[i] + lead) << i;
        }
    }
    EXPECT_EQ(taken.back().id, 3);
    EXPECT_EQ(taken.back().timestamp, h.time);
}

// A gateway selecting its devices in turn, a client connecting per batch, or two clients of one
// device: none may stamp a value into a millisecond a value of that variable already has.
TEST_F(PushInterfaceTest, LineHandlingSharesAVariablesStampsAcrossSelectionsAndConnections) {
    LineHarness a(*registry_);
    LineHarness b(*registry_);
    EXPECT_EQ(a.handle("DEVC - " + pullAppKey("d1")), Replies{"DEVC OK"});
    EXPECT_EQ(b.handle("DEVC - " + pullAppKey("d1")), Replies{"DEVC OK"});
    const uint64_t start = a.time;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(a.handle("1=" + std::to_string(i)), Replies{});
    }
    EXPECT_EQ(a.handle("DEVC - " + pullAppKey("d1")), Replies{"DEVC OK"});
    EXPECT_EQ(a.handle("1=10"), Replies{});
    EXPECT_EQ(b.handle("1=11"), Replies{});
    for (int i = 12; i <= static_cast<int>(PushSession::kMaxStampLead); ++i) {
        ASSERT_EQ(a.handle("1=" + std::to_string(i)), Replies{});
    }
    // The lead is used up for both connections.
    EXPECT_EQ(b.handle("1=101", PushLineOutcome::WAIT), Replies{});
    EXPECT_EQ(b.session.resumeAt, start + 1 + PushSession::kResumeSlack);
    const auto taken = drain(registry_->getHistoricalInput("d1"));
    ASSERT_EQ(taken.size(), PushSession::kMaxStampLead + 1);
    for (size_t i = 0; i < taken.size(); ++i) {
        ASSERT_EQ(taken[i].payload.i32, static_cast<int32_t>(i));
        ASSERT_EQ(taken[i].timestamp, start + i) << i;
    }
}

// A round held up while a client floods: each input queue keeps the newest values, and the drop is
// said once.
TEST_F(PushInterfaceTest, LineHandlingKeepsTheNewestValuesWhenTheDeviceInputIsFull) {
    LineHarness h(*registry_);
    EXPECT_EQ(h.handle("DEVC - " + pullAppKey("d1")), Replies{"DEVC OK"});
    LogCapture log;
    const int total = static_cast<int>(ProcessorBase::kInputMax) + 2;
    for (int i = 1; i <= total; ++i) {
        h.handle("1=" + std::to_string(i));
        ++h.time;  // one value per millisecond, the most a variable takes for long
    }
    EXPECT_TRUE(
        log.contains("Push interface: input of device d1 full, dropped the oldest 1 entry (1 in all)"));
    const auto values = drain(registry_->getHistoricalInput("d1"));
    ASSERT_EQ(values.size(), ProcessorBase::kInputMax);
    EXPECT_EQ(values.front().payload.i32, 3);
    EXPECT_EQ(values.back().payload.i32, total);
    EXPECT_EQ(drain(registry_->getAlarmInput("d1")).size(), ProcessorBase::kInputMax);
}

TEST_F(PushInterfaceTest, LineHandlingClosesWhenTheClientAddressCannotBeRead) {
    LineHarness h(*registry_);
    h.peer.clear();
    EXPECT_EQ(h.handle("DEVC - x", PushLineOutcome::CLOSE), Replies{});
    EXPECT_EQ(h.handle("DEVC -;502 x", PushLineOutcome::CLOSE), Replies{});
    // A dash that is only the start of a name is no dash form.
    EXPECT_EQ(h.handle("DEVC -x x"), Replies{"EROR Invalid argument: deviceip not found"});
    EXPECT_EQ(h.handle("EXIT", PushLineOutcome::EXIT), Replies{});
    EXPECT_EQ(h.handle("EXITING", PushLineOutcome::EXIT), Replies{});
    EXPECT_EQ(h.handle("EXI"), Replies{});
}

TEST(PushLineSplitter, SplitsAtRunsOfLineEndsAndKeepsTheRest) {
    PushLineSplitter splitter(10);
    std::vector<std::string> lines;
    const auto collect = [&lines](const std::string& line) {
        lines.push_back(line);
        return true;
    };
    const std::string a = "\r\n\nab\r\ncd\ref\n\n\rgh";
    EXPECT_EQ(splitter.feed(a.data(), a.size(), collect), PushLineSplitter::Result::OK);
    EXPECT_EQ(lines, (std::vector<std::string>{"ab", "cd", "ef"}));
    EXPECT_EQ(splitter.buffered(), 2u);
    const std::string b = "ij\rkl";
    EXPECT_EQ(splitter.feed(b.data(), b.size(), collect), PushLineSplitter::Result::OK);
    EXPECT_EQ(lines.back(), "ghij");
    // Ten characters are the most; the eleventh fails, complete or not.
    const std::string c = "mnopqrst\nabcdefghijk";
    EXPECT_EQ(splitter.feed(c.data(), c.size(), collect), PushLineSplitter::Result::TOO_LONG);
    EXPECT_EQ(lines.back(), "klmnopqrst");

    PushLineSplitter other(10);
    lines.clear();
    const std::string d = "one\ntwo\nthree\n";
    EXPECT_EQ(other.feed(d.data(), d.size(),
                         [&lines](const std::string& line) {
                             lines.push_back(line);
                             return line != "two";
                         }),
              PushLineSplitter::Result::STOPPED);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(other.buffered(), 0u);
    const std::string e = "abcdefghijk\n";
    EXPECT_EQ(other.feed(e.data(), e.size(), collect), PushLineSplitter::Result::TOO_LONG);

    // A line held back is handed on again by resume, with everything after it.
    PushLineSplitter held(10);
    lines.clear();
    bool holdTwo = true;
    const auto holding = [&](const std::string& line) {
        lines.push_back(line);
        if (line == "two" && holdTwo) {
            holdTwo = false;
            held.hold();
            return false;
        }
        return true;
    };
    const std::string f = "one\ntwo\r\nthree\nfo";
    EXPECT_EQ(held.feed(f.data(), f.size(), holding), PushLineSplitter::Result::HELD);
    EXPECT_TRUE(held.holding());
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
    const std::string g = "ur\n";
    EXPECT_EQ(held.feed(g.data(), g.size(), holding), PushLineSplitter::Result::HELD);
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(held.resume(holding), PushLineSplitter::Result::OK);
    EXPECT_FALSE(held.holding());
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "two", "three", "four"}));
    EXPECT_EQ(held.buffered(), 0u);
}

TEST_F(PushInterfaceTest, ClosesAClientThatSelectsNoDeviceInTime) {
    PushInterfaceLimits limits;
    limits.selectDeadline = std::chrono::milliseconds(300);
    startServer(limits);
    auto idle = connect();
    auto busy = connect();
    select(*busy, "d1", "modkey1");
    auto helo = connect();
    exchange(*helo, "HELO me\n", {});
    EXPECT_TRUE(idle->waitClosed(3000));
    EXPECT_TRUE(helo->waitClosed(3000));
    exchange(*busy, "1=5\n", {});
    EXPECT_TRUE(waitFor([&] { return server_->connectionCount() == 1; }));
}

TEST_F(PushInterfaceTest, KeepsSlotsFor127001AndCapsEveryOtherPeer) {
    PushInterfaceLimits limits;
    limits.maxConnections = 6;
    limits.reservedForLocal = 2;
    limits.maxConnectionsPerPeer = 3;
    startServer(limits);
    const auto refused = [this](const char* source) {
        Client client(port_, 0, 0, source);
        std::string rest;
        return client.connected() && client.waitClosed(3000, &rest) && rest.empty();
    };
    LogCapture log;
    std::vector<std::unique_ptr<Client>> clients;
    // Clients with a device hold their slots.
    const auto selected = [&](const char* source) {
        clients.push_back(connect(source));
        select(*clients.back(), "c1", "custkey");
    };
    for (int i = 0; i < 3; ++i) {
        selected("127.0.0.2");
    }
    EXPECT_TRUE(refused("127.0.0.2"));
    selected("127.0.0.3");
    // Four of six slots are all that peers other than 127.0.0.1 get together.
    EXPECT_TRUE(refused("127.0.0.3"));
    EXPECT_TRUE(refused("127.0.0.4"));
    selected("127.0.0.1");
    selected("127.0.0.1");
    EXPECT_TRUE(refused("127.0.0.1"));
    EXPECT_TRUE(log.contains("Push interface refused a connection from 127.0.0.2:")) << log.text();
    EXPECT_TRUE(log.contains(": 3 connections of this peer are open (1 refused since the last report)"))
        << log.text();
    for (auto& client : clients) {
        exchange(*client, "", {});
    }
    // A slot given back is taken again.
    clients.erase(clients.begin());
    EXPECT_TRUE(waitFor([&] { return server_->connectionCount() == 5; }));
    auto again = connect("127.0.0.2");
    exchange(*again, "", {});
}

TEST_F(PushInterfaceTest, ClosesAConnectionAfterThreeWrongSelectionsAndSumsThemUpInOneNotice) {
    startServer();
    LogCapture log;
    auto client = connect();
    exchange(
        *client, "DEVC d1 wrong1\nDEVC nosuch modkey1\n",
        {"EROR Invalid argument: devicekey does not match", "EROR Invalid argument: deviceip not found"});
    ASSERT_TRUE(client->send("DEVC d1 wrong3\nDEVC d1 modkey1\n"));
    EXPECT_EQ(client->readLine(), "EROR Invalid argument: devicekey does not match");
    std::string rest;
    EXPECT_TRUE(client->waitClosed(3000, &rest));
    EXPECT_EQ(rest, "");
    // The notice gathers what comes within a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    const std::string text = log.text();
    EXPECT_NE(text.find("Push interface: 3 device selections with an unknown device or a wrong key from "
                        "127.0.0.1; 1 connections closed for it"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("modkey1"), std::string::npos);
    auto good = connect();
    select(*good, "d1", "modkey1");
}

TEST_F(PushInterfaceTest, SlowsAPeerThatKeepsGuessingAndLeaves127001Alone) {
    PushInterfaceLimits limits;
    limits.maxWrongSelections = 2;
    limits.wrongSelectionsBeforePause = 4;
    limits.guessPause = std::chrono::milliseconds(1500);
    startServer(limits);
    for (int i = 0; i < 2; ++i) {
        auto guesser = connect("127.0.0.2");
        ASSERT_TRUE(guesser->send("DEVC d1 bad\nDEVC d1 bad\n"));
        EXPECT_TRUE(guesser->waitClosed(3000));
    }
    // The peer is slowed now: its next connection is greeted only after the pause, and one wrong key
    // ends it.
    const auto start = Clk::now();
    Client slowed(port_, 0, 0, "127.0.0.2");
    ASSERT_TRUE(slowed.connected());
    EXPECT_EQ(slowed.readLine(500), std::nullopt);
    EXPECT_EQ(slowed.readLine(3000), "HELO " + std::string(kVersion));
    EXPECT_GE(Clk::now() - start, std::chrono::milliseconds(1400));
    ASSERT_TRUE(slowed.send("DEVC d1 bad\n"));
    EXPECT_EQ(slowed.readLine(), "EROR Invalid argument: devicekey does not match");
    EXPECT_TRUE(slowed.waitClosed(3000));
    // Others, and 127.0.0.1 above all, are served at once.
    const auto before = Clk::now();
    auto local = connect();
    auto other = connect("127.0.0.3");
    EXPECT_LT(Clk::now() - before, std::chrono::milliseconds(1000));
    select(*local, "d1", "modkey1");
}

TEST_F(PushInterfaceTest, ListensOnTheAddressSetAndOn127001ForThePullApplications) {
    server_ = std::make_unique<PushInterface>(registry_, 0);
    server_->setVersion(kVersion);
    server_->setListenAddress("127.0.0.2");
    LogCapture log;
    server_->start();
    port_ = server_->port();
    ASSERT_NE(port_, 0);
    const std::string port = std::to_string(port_);
    EXPECT_TRUE(log.contains("Push interface listening on 127.0.0.2:" + port)) << log.text();
    EXPECT_TRUE(log.contains("Push interface listening on 127.0.0.1:" + port)) << log.text();
    for (const char* address : {"127.0.0.2", "127.0.0.1"}) {
        Client client(port_, 0, 0, nullptr, address);
        ASSERT_TRUE(client.connected()) << address;
        EXPECT_EQ(client.readLine(), "HELO " + std::string(kVersion));
        exchange(client, "DEVC d1 " + pullAppKey("d1") + "\n", {"DEVC OK"});
    }
    Client elsewhere(port_, 0, 0, nullptr, "127.0.0.3");
    EXPECT_FALSE(elsewhere.connected());

    // 127.0.0.1 itself is listened on once.
    server_->stop();
    server_->setListenAddress("127.0.0.1");
    LogCapture again;
    server_->start();
    port_ = server_->port();
    EXPECT_EQ(again.text().find("Push interface listening on"),
              again.text().rfind("Push interface listening on"))
        << again.text();
    auto local = connect();
    exchange(*local, "", {});
}

TEST_F(PushInterfaceTest, IdleLocalClientsMakeRoomForAPullApplication) {
    // The default limits: 512 connections.
    startServer();
    LogCapture log;
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 600; ++i) {
        idle.push_back(std::make_unique<Client>(port_));
        ASSERT_TRUE(idle.back()->connected());
    }
    // The oldest 88 made room for the newer ones.
    EXPECT_TRUE(idle[87]->waitClosed(10000));
    EXPECT_EQ(server_->connectionCount(), 512u);

    auto pullApp = connect();
    exchange(*pullApp, "DEVC d1 " + pullAppKey("d1") + "\n1=42\n", {"DEVC OK"});
    const auto values = drain(registry_->getRealTimeInput("d1"));
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].payload.i32, 42);
    EXPECT_TRUE(idle[88]->waitClosed());
    EXPECT_TRUE(
        log.contains("Push interface closed a connection from 127.0.0.1 that had selected no device, "
                     "to make room for one from 127.0.0.1 ("))
        << log.text();
    // A client with its device keeps its slot whatever comes after it.
    for (int i = 0; i < 600; ++i) {
        idle.push_back(std::make_unique<Client>(port_));
    }
    EXPECT_TRUE(idle.back()->readLine().has_value());
    exchange(*pullApp, "1=43\n", {});
    EXPECT_EQ(drain(registry_->getRealTimeInput("d1")).size(), 1u);
    EXPECT_EQ(server_->connectionCount(), 512u);
}

// Six slots, two kept for 127.0.0.1, three per other peer.
TEST_F(PushInterfaceTest, IdleClientsMakeRoomWithinTheirShare) {
    PushInterfaceLimits limits;
    limits.maxConnections = 6;
    limits.reservedForLocal = 2;
    limits.maxConnectionsPerPeer = 3;
    startServer(limits);
    const auto open = [](Client& client) {
        return client.send(kPing) && client.readLine(3000) == std::optional<std::string>(kPong);
    };
    std::vector<std::unique_ptr<Client>> local;
    for (int i = 0; i < 4; ++i) {
        local.push_back(connect());
    }
    auto n1 = connect("127.0.0.2");
    auto n2 = connect("127.0.0.2");
    // All six are taken, 127.0.0.1 holding more than its two: its oldest idle client makes room for
    // any newcomer.
    auto n3 = connect("127.0.0.3");
    EXPECT_TRUE(local[0]->waitClosed(3000));
    local.push_back(connect());
    EXPECT_TRUE(local[1]->waitClosed(3000));
    auto n4 = connect("127.0.0.3");
    EXPECT_TRUE(local[2]->waitClosed(3000));
    // The share of the other peers is full now: their oldest idle client makes room for another of
    // theirs, and 127.0.0.1 keeps its two.
    auto n5 = connect("127.0.0.4");
    EXPECT_TRUE(n1->waitClosed(3000));
    for (Client* client : {local[3].get(), local[4].get(), n2.get(), n3.get(), n4.get(), n5.get()}) {
        EXPECT_TRUE(open(*client));
    }
    EXPECT_EQ(server_->connectionCount(), 6u);

    // Once every client has selected its device, nobody makes room.
    for (Client* client : {local[3].get(), local[4].get(), n2.get(), n3.get(), n4.get(), n5.get()}) {
        select(*client, "c1", "custkey");
    }
    const auto refused = [this](const char* source) {
        Client client(port_, 0, 0, source);
        std::string rest;
        return client.connected() && client.waitClosed(3000, &rest) && rest.empty();
    };
    EXPECT_TRUE(refused("127.0.0.1"));
    EXPECT_TRUE(refused("127.0.0.5"));
}

TEST_F(PushInterfaceTest, CapsAPeerAtLeastAtTheNumberOfCustomDevicesUnlessTheCapIsFixed) {
    const auto customDevices = [](int count) {
        std::string config = R"({"config":"gw","devices":[)";
        for (int i = 1; i <= count; ++i) {
            config +=
                std::string(i > 1 ? "," : "") + R"({"id":"g)" + std::to_string(i) +
                R"(","protocol":"custom","key":"gwkey1","variables":[{"id":1,"address":"x","typeDesc":"int32"}]})";
        }
        return config + "]}";
    };
    // How many connections one gateway gets.
    const auto held = [&](int devices, bool fixed) {
        registry_->loadConfig(customDevices(devices));
        PushInterfaceLimits limits;
        limits.maxConnectionsPerPeer = 2;
        limits.maxConnectionsPerPeerFixed = fixed;
        startServer(limits);
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 6; ++i) {
            clients.push_back(std::make_unique<Client>(port_, 0, 0, "127.0.0.2"));
        }
        size_t open = 0;
        for (auto& client : clients) {
            open += client->readLine(2000).has_value() ? 1 : 0;
        }
        server_->stop();
        return open;
    };
    EXPECT_EQ(held(1, false), 2u);
    EXPECT_EQ(held(4, false), 4u);
    EXPECT_EQ(held(4, true), 2u);

    // A new configuration moves the cap.
    registry_->loadConfig(customDevices(1));
    PushInterfaceLimits limits;
    limits.maxConnectionsPerPeer = 2;
    startServer(limits);
    registry_->loadConfig(customDevices(3));
    server_->configChanged();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(connect("127.0.0.2"));
    }
    Client refused(port_, 0, 0, "127.0.0.2");
    EXPECT_TRUE(refused.waitClosed(3000));
}

TEST(PushInterfaceLimits, TakesTheConnectionSettingsAndIgnoresMalformedOnes) {
    struct Case {
        std::map<std::string, std::string> settings;
        size_t total;
        size_t perPeer;
        bool fixed;
        size_t reserve;
        std::string notice;
    };
    const std::vector<Case> cases = {
        {{}, 512, 32, false, 128, ""},
        {{{"push_max_connections", "2000"}}, 2000, 32, false, 128, ""},
        // A smaller total keeps a quarter for 127.0.0.1 unless told otherwise.
        {{{"push_max_connections", "100"}}, 100, 32, false, 25, ""},
        {{{"push_max_connections", "100"}, {"push_local_reserve", "100"}}, 100, 32, false, 100, ""},
        {{{"push_max_connections_per_address", "200"}}, 512, 200, true, 128, ""},
        {{{"push_local_reserve", "0"}}, 512, 32, false, 0, ""},
        {{{"push_local_reserve", "513"}}, 512, 32, false, 128, "Ignoring push_local_reserve=513"},
        {{{"push_max_connections", "many"}}, 512, 32, false, 128, "Ignoring push_max_connections=many"},
        {{{"push_max_connections", "0"}}, 512, 32, false, 128, "Ignoring push_max_connections=0"},
        {{{"push_max_connections", "70000"}}, 512, 32, false, 128, "Ignoring push_max_connections=70000"},
        {{{"push_max_connections_per_address", "-5"}},
         512,
         32,
         false,
         128,
         "Ignoring push_max_connections_per_address=-5"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        PushInterfaceLimits limits;
        limits.applySettings([&c](const std::string& key) {
            const auto found = c.settings.find(key);
            return found == c.settings.end() ? std::string() : found->second;
        });
        const std::string where = c.settings.empty() ? "none" : c.settings.begin()->second;
        EXPECT_EQ(limits.maxConnections, c.total) << where;
        EXPECT_EQ(limits.maxConnectionsPerPeer, c.perPeer) << where;
        EXPECT_EQ(limits.maxConnectionsPerPeerFixed, c.fixed) << where;
        EXPECT_EQ(limits.reservedForLocal, c.reserve) << where;
        if (c.notice.empty()) {
            EXPECT_FALSE(log.contains("Ignoring")) << log.text();
        } else {
            EXPECT_TRUE(log.contains(c.notice)) << log.text();
        }
    }
}
