#include "webserver.h"

#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <sstream>

#include "application.h"
#include "logger.h"
#include "socketoptions.h"
#include "stringhelpers.h"

namespace Fenlo {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string Describe(const boost::system::error_code& ec) {
    return ": " + ec.message() + " (" + std::to_string(ec.value()) + ")";
}

// A header value never carries a line break or another control character, whatever the machine
// put into its description.
std::string HeaderValue(const std::string& text) {
    std::string value = text;
    for (char& c : value) {
        if (static_cast<unsigned char>(c) < 32 || c == 127) {
            c = ' ';
        }
    }
    return value;
}

}  // namespace

std::string WebServerResponseHead(uint16_t status, const std::string& reason, size_t bodyLength,
                                  const std::string& server, const std::string& contentType) {
    // HTTP/1.0: browsers read a status line of any other version as a headerless old response.
    return "HTTP/1.0 " + std::to_string(status) + " " + HeaderValue(reason) +
           "\r\nContent-Type: " + HeaderValue(contentType) +
           "\r\n"
           "Content-Length: " +
           std::to_string(bodyLength) + "\r\nServer: " + HeaderValue(server) +
           "\r\nConnection: close\r\n\r\n";
}

std::string WebServerContentType(const std::string& path) {
    const std::string resource = path.substr(0, path.find('?'));
    const auto endsWith = [&resource](const std::string& end) {
        return resource.size() > end.size() &&
               resource.compare(resource.size() - end.size(), end.size(), end) == 0;
    };
    if (endsWith(".js")) {
        return "text/javascript; charset=UTF-8";
    }
    if (endsWith(".json")) {
        return "application/json";
    }
    return kWebServerHtml;
}

WebServerRequestLine ParseWebServerRequest(const std::string& head) {
    WebServerRequestLine request;
    std::istringstream lines(head);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("HTTP/") == std::string::npos || line.find(' ') == std::string::npos) {
            continue;
        }
        request.line = Trim(line);
        const size_t first = line.find(' ');
        request.method = line.substr(0, first);
        const size_t second = line.find(' ', first + 1);
        if (second != std::string::npos) {
            request.path = line.substr(first + 1, second - first - 1);
        }
        break;
    }
    return request;
}

struct WebServerInstance::Connection {
    Connection(asio::io_context& io, size_t maxHead) : socket(io), head(maxHead), timer(io) {}

    tcp::socket socket;
    asio::streambuf head;
    asio::steady_timer timer;
    std::string client;
    std::string requestLine;
    std::string response;
    size_t headLength = 0;
    uint16_t status = 200;
    size_t bodyLength = 0;
};

WebServerInstance::WebServerInstance(asio::io_context& io, const tcp::endpoint& endpoint,
                                     std::shared_ptr<DeviceWebServerHandler> handler,
                                     const WebServerLimits& limits)
    : io_(io), acceptor_(io), handler_(std::move(handler)), limits_(limits) {
    acceptor_.open(endpoint.protocol());
    if (!ClaimListenerAddress(acceptor_.native_handle())) {
        throw boost::system::system_error(boost::system::error_code(errno, boost::system::system_category()),
                                          "claim address");
    }
    KeepSocketFromChildren(acceptor_.native_handle());
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    accept_();
}

WebServerInstance::~WebServerInstance() = default;

void WebServerInstance::accept_() {
    pending_ = std::make_unique<tcp::socket>(io_);
    acceptor_.async_accept(*pending_, [this](const boost::system::error_code& ec) { handleAccept_(ec); });
}

void WebServerInstance::handleAccept_(const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) {
        return;
    }
    if (ec) {
        FENLO_LOG_DEBUG("Error during accept" + Describe(ec));
        accept_();
        return;
    }
    if (!KeepSocketFromChildren(pending_->native_handle())) {
        FENLO_LOG_DEBUG("Could not keep socket from child processes: error " + std::to_string(errno));
    }
    auto connection = std::make_shared<Connection>(io_, limits_.maxRequestHead);
    connection->socket = std::move(*pending_);
    handleConnection_(connection);
}

void WebServerInstance::handleConnection_(std::shared_ptr<Connection> connection) {
    boost::system::error_code ignored;
    connection->client = connection->socket.remote_endpoint(ignored).address().to_string();
    // One deadline for the whole exchange: closing the socket ends whichever operation waits.
    connection->timer.expires_after(limits_.readTimeout);
    connection->timer.async_wait([connection](const boost::system::error_code& ec) {
        if (!ec) {
            boost::system::error_code closeError;
            connection->socket.close(closeError);
        }
    });
    asio::async_read_until(connection->socket, connection->head, "\r\n\r\n",
                           [this, connection](const boost::system::error_code& ec, size_t length) {
                               if (ec) {
                                   FENLO_LOG_DEBUG("Error during read_until" + Describe(ec));
                                   finish_(connection);
                                   return;
                               }
                               connection->headLength = length;
                               respond_(connection);
                           });
}

void WebServerInstance::respond_(const std::shared_ptr<Connection>& connection) {
    // Anything read past the empty line is a request body, which is never read.
    const std::string head(
        asio::buffers_begin(connection->head.data()),
        asio::buffers_begin(connection->head.data()) + static_cast<std::ptrdiff_t>(connection->headLength));
    std::istringstream lines(head);
    std::string line;
    while (std::getline(lines, line)) {
        LogData("webserver", false, line);
    }
    const WebServerRequestLine request = ParseWebServerRequest(head);
    connection->requestLine = request.line;

    std::ostringstream body;
    uint16_t status = 200;
    std::string reason = "OK";
    try {
        handler_->handleRequest(request.method, request.path, body, status, reason);
    } catch (const std::exception& e) {
        LogErr("Web server handler failed: " + std::string(e.what()));
        body.str("Internal error");
        status = 500;
        reason = "INTERNAL SERVER ERROR";
    }
    const std::string content = body.str();
    connection->status = status;
    connection->bodyLength = content.size();
    // A handler of one kind of answer names its type; the page's handler serves several, told by path.
    std::string type = kWebServerHtml;
    if (status == 200) {
        type = handler_->contentType();
        if (type == kWebServerHtml) {
            type = WebServerContentType(request.path);
        }
    }
    connection->response =
        WebServerResponseHead(status, reason, content.size(), Application::GetVersionString(), type);
    const size_t headSize = connection->response.size();
    connection->response += content;

    asio::async_write(
        connection->socket, asio::buffer(connection->response.data(), headSize),
        [this, connection, headSize](const boost::system::error_code& ec, size_t) {
            if (ec) {
                FENLO_LOG_DEBUG("Error during write for headers" + Describe(ec));
                finish_(connection);
                return;
            }
            asio::async_write(
                connection->socket,
                asio::buffer(connection->response.data() + headSize, connection->response.size() - headSize),
                [this, connection](const boost::system::error_code& writeError, size_t) {
                    if (writeError) {
                        FENLO_LOG_DEBUG("Error during write for body" + Describe(writeError));
                    } else {
                        LogInfo("[webserver] " + connection->client + " \"" + connection->requestLine +
                                "\" " + std::to_string(connection->status) + " " +
                                std::to_string(connection->bodyLength));
                    }
                    finish_(connection);
                });
        });
}

void WebServerInstance::finish_(const std::shared_ptr<Connection>& connection) {
    boost::system::error_code ignored;
    connection->timer.cancel();
    connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
    connection->socket.close(ignored);
    // Only now the next connection: they are served strictly one after another.
    accept_();
}

struct WebServer::Listener {
    std::string address;
    asio::io_context io;
    std::thread thread;
};

WebServer::WebServer(const WebServerLimits& limits) : limits_(limits) {}

WebServer::~WebServer() {
    for (auto& listener : listeners_) {
        listener->io.stop();
        if (listener->thread.joinable()) {
            listener->thread.join();
        }
    }
}

void WebServer::SetPorts(uint16_t port, uint16_t fallbackPort) {
    port_ = port;
    fallbackPort_ = fallbackPort;
    restart_();
}

void WebServer::AddListenAddress(const std::string& address) {
    for (const std::string& known : addresses_) {
        if (known == address) {
            FENLO_LOG_DEBUG("Duplicate address \"" + address + "\"");
            return;
        }
    }
    addresses_.push_back(address);
    restart_();
}

void WebServer::SetHandler(std::shared_ptr<DeviceWebServerHandler> handler) {
    handler_ = std::move(handler);
}

uint16_t WebServer::GetPort() const {
    return port_;
}

std::vector<std::string> WebServer::GetListenAddresses() const {
    return addresses_;
}

void WebServer::restart_() {
    if (!listeners_.empty()) {
        Stop();
        Start();
    }
}

void WebServer::Start() {
    if (!listeners_.empty()) {
        FENLO_LOG_DEBUG("Already running");
        return;
    }
    if (port_ == 0) {
        LogErr("No port configured for webserver");
        return;
    }
    if (addresses_.empty()) {
        LogErr("No addresses configured for webserver");
        return;
    }
    if (!handler_) {
        handler_ = std::make_shared<DeviceWebServerHandler>();
    }
    FENLO_LOG_DEBUG("Trying to listen on " + std::to_string(addresses_.size()) + " addresses");
    for (const std::string& address : addresses_) {
        auto listener = std::make_unique<Listener>();
        listener->address = address;
        Listener& ref = *listener;
        listener->thread = std::thread([this, &ref, port = port_, fallback = fallbackPort_,
                                        handler = handler_] { startListen_(ref, port, fallback, handler); });
        listeners_.push_back(std::move(listener));
    }
}

void WebServer::Stop() {
    if (listeners_.empty()) {
        FENLO_LOG_DEBUG("Cannot join thread, not yet running");
        return;
    }
    for (auto& listener : listeners_) {
        listener->io.stop();
    }
    for (auto& listener : listeners_) {
        if (listener->thread.joinable()) {
            listener->thread.join();
        }
    }
    listeners_.clear();
}

void WebServer::startListen_(Listener& listener, uint16_t port, uint16_t fallbackPort,
                             std::shared_ptr<DeviceWebServerHandler> handler) {
    const std::string& address = listener.address;
    FENLO_LOG_DEBUG("Starting thread for " + address);
    try {
        std::vector<uint16_t> ports{port};
        if (fallbackPort != 0) {
            ports.push_back(fallbackPort);
        }
        std::unique_ptr<WebServerInstance> instance;
        for (size_t i = 0; i < ports.size() && !instance; ++i) {
            const std::string where = address + ":" + std::to_string(ports[i]);
            boost::system::error_code ec;
            tcp::resolver resolver(listener.io);
            const auto endpoints = resolver.resolve(
                address, std::to_string(ports[i]),
                tcp::resolver::numeric_host | tcp::resolver::numeric_service | tcp::resolver::passive, ec);
            if (ec || endpoints.empty()) {
                LogErr("Could not parse IP address \"" + address + "\"" + Describe(ec));
                break;
            }
            try {
                instance = std::make_unique<WebServerInstance>(listener.io, endpoints.begin()->endpoint(),
                                                               handler, limits_);
                LogInfo("Webserver listening on " + where);
            } catch (const boost::system::system_error& e) {
                if (e.code() != asio::error::address_in_use) {
                    LogErr("Webserver cannot listen on " + where + Describe(e.code()));
                    break;
                }
                if (i + 1 < ports.size()) {
                    continue;
                }
                if (i > 0) {
                    LogErr("Webserver cannot listen on " + address + ":" + std::to_string(ports[0]) +
                           ": address in use");
                }
                LogErr("Webserver cannot listen on " + where + ": address in use");
            }
        }
        if (instance) {
            listener.io.run();
        }
    } catch (const std::exception& e) {
        LogErr("Web server thread for " + address + " failed: " + e.what());
    }
    FENLO_LOG_DEBUG("Finished thread for " + address);
}

}  // namespace Fenlo
