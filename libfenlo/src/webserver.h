#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devicewebsrvhandler.h"

namespace Fenlo {

// Connections are served one at a time, so each is bounded in size and time: a client that sends
// a huge head or nothing at all must not hold the listener.
struct WebServerLimits {
    size_t maxRequestHead = 8 * 1024;
    std::chrono::milliseconds readTimeout{10000};
};

// The status line and headers of a response, ending with the empty line.
std::string WebServerResponseHead(uint16_t status, const std::string& reason, size_t bodyLength,
                                  const std::string& server,
                                  const std::string& contentType = "text/html; charset=UTF-8");

// Method and path from the request head: the first line with "HTTP/" and a blank.
struct WebServerRequestLine {
    std::string line;  // trimmed; empty when there is none
    std::string method;
    std::string path;
};
WebServerRequestLine ParseWebServerRequest(const std::string& head);

// One listening socket on one address and its handler; serves its connections strictly in turn.
class WebServerInstance {
public:
    WebServerInstance(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint,
                      std::shared_ptr<DeviceWebServerHandler> handler, const WebServerLimits& limits);
    ~WebServerInstance();

    WebServerInstance(const WebServerInstance&) = delete;
    WebServerInstance& operator=(const WebServerInstance&) = delete;

private:
    struct Connection;

    void accept_();
    void handleAccept_(const boost::system::error_code& ec);
    void handleConnection_(std::shared_ptr<Connection> connection);
    void respond_(const std::shared_ptr<Connection>& connection);
    void finish_(const std::shared_ptr<Connection>& connection);

    boost::asio::io_context& io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<DeviceWebServerHandler> handler_;
    WebServerLimits limits_;
    std::unique_ptr<boost::asio::ip::tcp::socket> pending_;
};

// The small HTTP server of the device page: one listener thread per address.
class WebServer {
public:
    explicit WebServer(const WebServerLimits& limits = WebServerLimits());
    ~WebServer();

    void SetPorts(uint16_t port, uint16_t fallbackPort);
    void AddListenAddress(const std::string& address);
    void SetHandler(std::shared_ptr<DeviceWebServerHandler> handler);
    uint16_t GetPort() const;
    std::vector<std::string> GetListenAddresses() const;

    void Start();
    void Stop();

    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

private:
    struct Listener;

    void restart_();
    void startListen_(Listener& listener, uint16_t port, uint16_t fallbackPort,
                      std::shared_ptr<DeviceWebServerHandler> handler);

    WebServerLimits limits_;
    std::vector<std::string> addresses_;
    std::vector<std::unique_ptr<Listener>> listeners_;
    uint16_t port_ = 0;
    uint16_t fallbackPort_ = 0;
    std::shared_ptr<DeviceWebServerHandler> handler_;
};

}  // namespace Fenlo
