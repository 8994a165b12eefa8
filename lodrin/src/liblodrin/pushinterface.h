#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "liblodrin/deviceregistry.h"

namespace Lodrin {

class PushInterfacePriv;

// Bounds on what push clients, which are outside input, may make the server hold. The protocol itself
// has none.
struct PushInterfaceLimits {
    // Longest line, without its line end, that a client may send: a string value may have 65535
    // characters, and its length, the comma, the "=" and an address or ID come on top. A longer line
    // closes the connection.
    size_t maxLineLength = 65536 + 4096;
    // Unwritten reply bytes per connection. A client whose replies pile up beyond this, because it does
    // not read them, is disconnected. A single reply (a large device description) into an empty queue
    // is always taken.
    size_t maxQueuedBytes = 1024 * 1024;
    // Open connections at once. When they are all taken, the oldest connection that has selected no
    // device makes room for a new client (see PushInterface); without one, the client is disconnected
    // as soon as it is accepted.
    size_t maxConnections = 512;
    // Of those, this many are kept for clients from 127.0.0.1, where the agent's own pull applications
    // connect: other peers together get the rest.
    size_t reservedForLocal = 128;
    // Open connections of one peer address other than 127.0.0.1. Unless fixed, at least one per
    // configured device of protocol "custom", since a gateway may push for all of them.
    size_t maxConnectionsPerPeer = 32;
    bool maxConnectionsPerPeerFixed = false;
    // A client that has not selected its device within this time is disconnected.
    std::chrono::milliseconds selectDeadline{30000};
    // Wrong device selections (unknown device or wrong key) after which a connection is closed.
    size_t maxWrongSelections = 3;
    // A peer with this many wrong selections, none further apart than guessMemory, is slowed: each of
    // its new connections waits guessPause before it is served, and its first wrong selection closes it.
    size_t wrongSelectionsBeforePause = 10;
    std::chrono::milliseconds guessMemory{600000};
    std::chrono::milliseconds guessPause{2000};
    // Bytes taken from a socket per read.
    size_t readChunk = 16384;
    // How long a client that said "EXIT" or ended its sending side may take to read the replies still
    // waiting for it before the connection is closed all the same.
    std::chrono::milliseconds closeLinger{5000};

    // Takes the connection limits from the settings "push_max_connections",
    // "push_max_connections_per_address" and "push_local_reserve" that `get` returns; an empty value
    // is unset, and a malformed or out-of-range one is logged and ignored.
    void applySettings(const std::function<std::string(const std::string&)>& get);
};

// The TCP server through which pull applications and custom devices push values into the engine:
// they select their device with its key and send one value per line.
class PushInterface {
public:
    static constexpr uint16_t kPort = 9230;

    // Tests listen on a port of their own; 0 takes an ephemeral one (see port()). The clock stamps the
    // pushed values and paces the "INVL" replies; tests pass their own.
    explicit PushInterface(std::shared_ptr<DeviceRegistry> registry, uint16_t port = kPort,
                           const PushInterfaceLimits& limits = PushInterfaceLimits(),
                           DeviceRegistry::ClockFunction clock = nullptr);
    ~PushInterface();
    PushInterface(const PushInterface&) = delete;
    PushInterface& operator=(const PushInterface&) = delete;

    // The address listened on from the next start: "0.0.0.0" (all interfaces) unless set. Any other
    // address than 127.0.0.1 or all interfaces is listened on beside 127.0.0.1, where the agent's own
    // pull applications connect.
    void setListenAddress(const std::string& address);
    // The agent's version, named in the greeting to every client; set while stopped.
    void setVersion(const std::string& version);
    // The limits from the next start.
    void setLimits(const PushInterfaceLimits& limits);

    void start();
    void stop();
    // Re-fetches every connection's device and tells the clients with "IFCH".
    void configChanged();
    // Tells the clients whether real-time logging is on ("RTCH 1" / "RTCH 0").
    void realTimeChanged();
    void Broadcast(const std::string& line);

    // The port listened on since start(); 0 while there is no listener.
    uint16_t port() const;
    // Connections open at the moment (for tests and status).
    size_t connectionCount() const;
    // Open connections from 127.0.0.1 and from elsewhere, and of those the ones that selected a device.
    struct ConnectionCounts {
        size_t local = 0;
        size_t network = 0;
        size_t selected = 0;
    };
    ConnectionCounts connectionCounts() const;

private:
    std::unique_ptr<PushInterfacePriv> d_;
};

}  // namespace Lodrin
