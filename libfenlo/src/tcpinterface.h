#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "commandlistener.h"
#include "result.h"

namespace Fenlo {

class ConfigFileSection;
class TcpInterfaceServer;
class TcpInterfaceServerPriv;

// The console is for local programs only; address and port are not configurable.
constexpr const char* kTcpInterfaceAddress = "127.0.0.1";
constexpr const char* kTcpInterfacePort = "9240";
// A client whose unwritten lines exceed this is disconnected rather than buffered without end.
constexpr size_t kTcpInterfaceMaxQueuedBytes = 1024 * 1024;
// Longer input without a line feed is not a console line; the connection is closed.
constexpr size_t kTcpInterfaceMaxLineLength = 64 * 1024;
// Pause before trying the port again when it cannot be listened on (another program holds it).
constexpr std::chrono::seconds kTcpInterfaceListenRetryDelay{10};
// Refused connections after the first of a quiet time are summed up in one notice this often, as
// other drops are.
constexpr std::chrono::seconds kTcpInterfaceRefusalReportInterval{60};

// What the console may hold for all its clients together. When the unwritten lines of every
// client add up to more than `maxTotalQueuedBytes`, the clients with the most waiting (the slowest
// readers) are dropped first.
struct TcpInterfaceLimits {
    size_t maxQueuedBytes = kTcpInterfaceMaxQueuedBytes;
    size_t maxTotalQueuedBytes = 32 * 1024 * 1024;
    size_t maxConnections = 64;
    // Pause before accepting again after an accept error (out of file descriptors, say).
    std::chrono::milliseconds acceptRetryDelay{200};
    std::chrono::milliseconds listenRetryDelay{kTcpInterfaceListenRetryDelay};
    std::chrono::milliseconds refusalReportInterval{kTcpInterfaceRefusalReportInterval};
};

// Refusal replies of the console beside the protocol's 4xx lines.
constexpr int kTcpInterfaceTooManyConnections = 413;
constexpr int kTcpInterfaceAccessDenied = 414;
constexpr int kTcpInterfaceQueueFull = 415;

// One numbered line as the console sends it, without its line end.
struct TcpInterfaceReply {
    int code;
    std::string text;

    bool operator==(const TcpInterfaceReply& other) const { return code == other.code && text == other.text; }
};

// A console line split into its command word and arguments, or the 410 text that refuses it.
struct TcpInterfaceLine {
    std::string command;
    std::vector<std::string> args;
    std::string error;
};

// Parses a line whose line end and trailing blanks have been removed.
TcpInterfaceLine ParseTcpInterfaceLine(const std::string& line);

// The 110 line and the 111 lines that show an event to the console clients.
std::vector<TcpInterfaceReply> TcpInterfaceEventReplies(const std::string& component,
                                                        const std::string& event,
                                                        const std::vector<std::string>& args);

// What console connections ask of the agent: the application hands the console its own, tests
// another.
class TcpInterfaceBackend {
public:
    virtual ~TcpInterfaceBackend() = default;
    virtual std::string GetVersionString() = 0;
    virtual std::vector<std::string> GetComponentNames() = 0;
    virtual std::shared_ptr<CommandListener> GetComponent(const std::string& name) = 0;
    virtual std::string GetComponentHelp(const std::string& name) = 0;
    // False when the command could not be queued.
    virtual bool ProcessCommand(const std::string& component, const std::string& command,
                                const std::string& data) = 0;
    // Whether the client at the other end of `socket` may use the console; the error says why not.
    virtual Result<> CheckPeer(const boost::asio::ip::tcp::socket& socket);
    // The (key, value) pairs INFO answers with: what an operator checks first.
    virtual std::vector<std::pair<std::string, std::string>> GetOperatorInfo() { return {}; }
};

// Listener, I/O loop and thread, and the list of client connections.
class TcpInterfaceServer {
public:
    TcpInterfaceServer(const std::string& address, const std::string& port,
                       std::shared_ptr<TcpInterfaceBackend> backend,
                       size_t maxQueuedBytes = kTcpInterfaceMaxQueuedBytes);
    TcpInterfaceServer(const std::string& address, const std::string& port,
                       std::shared_ptr<TcpInterfaceBackend> backend, const TcpInterfaceLimits& limits);
    ~TcpInterfaceServer();

    void StartThread();
    void JoinThread();
    void EndThread();

    // Queues the line on every open connection.
    void Broadcast(int code, const std::string& text);
    // Queues the lines on every open connection, with nothing in between.
    void Broadcast(const std::vector<TcpInterfaceReply>& lines);

    // Waits until the first attempt to listen has finished; the bound port, or 0 when there is no
    // listener (yet: a port that cannot be listened on is tried again every `listenRetryDelay`).
    uint16_t WaitUntilListening();

    TcpInterfaceServer(const TcpInterfaceServer&) = delete;
    TcpInterfaceServer& operator=(const TcpInterfaceServer&) = delete;

private:
    std::unique_ptr<TcpInterfaceServerPriv> d_;
};

// The component "__tcpinterface__": runs the server and shows every event to its clients.
class TcpInterface : public CommandListener {
public:
    // `section` names the group admitted besides root and the agent's user, `consoleSection` may turn
    // the owner check off; `agent` answers the clients.
    TcpInterface(std::shared_ptr<ConfigFileSection> section,
                 std::shared_ptr<ConfigFileSection> consoleSection,
                 std::shared_ptr<TcpInterfaceBackend> agent,
                 const TcpInterfaceLimits& limits = TcpInterfaceLimits());
    ~TcpInterface() override;

    void StartThread();
    void JoinThread();
    void EndThread();
    // Blocks until the server's first attempt to listen has finished; false when it could not.
    bool WaitUntilListening();

    void ProcessEvent(const std::string& component, const std::string& event,
                      const std::vector<std::string>& args) override;
    std::string GetHelp() override;

private:
    std::shared_ptr<ConfigFileSection> section_;
    std::shared_ptr<ConfigFileSection> consoleSection_;
    const std::shared_ptr<TcpInterfaceBackend> agent_;
    const TcpInterfaceLimits limits_;
    // Read on the event worker while the daemon thread starts and stops the server.
    std::mutex serverMutex_;
    std::shared_ptr<TcpInterfaceServer> server_;
};

}  // namespace Fenlo
