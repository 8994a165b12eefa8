#pragma once

#include <chrono>
#include <iosfwd>
#include <memory>
#include <string>

namespace FenloCtl {

enum class ReadResult { kLine, kClosed, kTimedOut };

// One conversation with an agent whose greeting has been checked.
class AgentSession {
public:
    virtual ~AgentSession() = default;
    // Writes the line and a line feed; throws on write failures.
    virtual void WriteLine(const std::string& line) = 0;
    // The next line the agent sends, without its line end.
    virtual ReadResult ReadLine(std::string& line, std::chrono::steady_clock::time_point deadline) = 0;
    // Ends the sending side and closes once the agent has closed its end.
    virtual void Close() = 0;
};

// How the client reaches the agent; tests put a scripted agent in its place.
class AgentLink {
public:
    virtual ~AgentLink() = default;
    // Connects and checks the greeting; throws on resolve and connect failures and when the peer
    // is not the agent.
    virtual std::unique_ptr<AgentSession> Open(const std::string& address, const std::string& port) = 0;
    // Copies the standard input to the agent line by line and the agent's bytes to `out` until
    // the input ends or the agent closes the connection.
    virtual void RunInteractive(const std::string& address, const std::string& port, std::ostream& out) = 0;
};

}  // namespace FenloCtl
