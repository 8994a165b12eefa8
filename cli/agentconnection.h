#pragma once

#include <chrono>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>

#include "agentlink.h"

namespace FenloCtl {

class InputLines;

// How long a finished client waits for the agent to close its end. Closing first, with the
// agent's unread lines pending, makes the kernel reset the connection, and the agent may then
// drop the line it has not read yet.
constexpr std::chrono::milliseconds kCloseWaitTime{5000};
// The agent greets at once; a peer that takes longer to connect or to greet is taken for another
// program.
constexpr std::chrono::milliseconds kGreetingWaitTime{10000};

// The peer answered, but not with the agent's 101 greeting.
class NotTheAgent : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The agent refused this client its console; the text is the agent's line and what to do about it.
class AccessDenied : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A connection to the agent's command interface whose greeting has been checked. Throws
// boost::system::system_error on resolve, connect, read and write failures.
class AgentConnection : public AgentSession {
public:
    AgentConnection(const std::string& address, const std::string& port,
                    std::chrono::milliseconds greetingWait = kGreetingWaitTime,
                    std::chrono::milliseconds closeWait = kCloseWaitTime);
    ~AgentConnection() override;

    // The 101 line without its line end.
    const std::string& Greeting() const;

    void WriteLine(const std::string& line) override;
    ReadResult ReadLine(std::string& line, std::chrono::steady_clock::time_point deadline) override;
    void Close() override;

    struct Priv;

private:
    friend void RunInteractiveSession(const std::string&, const std::string&, InputLines&, std::ostream&,
                                      std::chrono::milliseconds, std::chrono::milliseconds);
    std::unique_ptr<Priv> priv_;
};

// Connects and checks the greeting like AgentConnection (and throws the same way), then copies
// the agent's bytes, greeting included, to `out` unchanged while the calling thread sends every
// line of `in`. Ends when `in` ends (the lines read so far are sent, the sending side is ended and
// the agent's remaining output is copied until it closes or `closeWait` passes) or when the agent
// closes the connection, which stops `in`. A read or write failure other than the agent's orderly
// closing throws once the session has ended.
void RunInteractiveSession(const std::string& address, const std::string& port, InputLines& in,
                           std::ostream& out, std::chrono::milliseconds greetingWait = kGreetingWaitTime,
                           std::chrono::milliseconds closeWait = kCloseWaitTime);

// The AgentLink of the real program; interactive input comes from `inputFd`.
class TcpAgentLink : public AgentLink {
public:
    explicit TcpAgentLink(int inputFd) : inputFd_(inputFd) {}
    std::unique_ptr<AgentSession> Open(const std::string& address, const std::string& port) override;
    void RunInteractive(const std::string& address, const std::string& port, std::ostream& out) override;

private:
    int inputFd_;
};

}  // namespace FenloCtl
