#pragma once

#include <chrono>
#include <iosfwd>
#include <string>

#include "commandline.h"

namespace FenloCtl {

// How long a finished client waits for the agent to close its end. Closing first, with the
// agent's unread greeting pending, makes the kernel reset the connection, and the agent may then
// drop the line it has not read yet.
constexpr std::chrono::milliseconds kCloseWaitTime{5000};

// Connects, writes the line and a line feed, ends the sending side and closes once the agent has
// closed its end (or after `closeWait`); whatever the agent sends is discarded. Throws
// boost::system::system_error on resolve, connect or write failures.
void SendLine(const std::string& address, const std::string& port, const std::string& line,
              std::chrono::milliseconds closeWait = kCloseWaitTime);

// Runs an I/O thread that copies the agent's bytes to `out` unchanged while the calling thread
// sends every line of `in`. When `in` ends, the lines read so far are sent, the sending side is
// ended and the agent's remaining output is copied until it closes (or `closeWait` passes). Only a
// resolve failure throws. After the connection fails or the agent closes it, further lines are
// dropped silently.
void RunInteractiveSession(const std::string& address, const std::string& port, std::istream& in,
                           std::ostream& out, std::chrono::milliseconds closeWait = kCloseWaitTime);

// The AgentLink of the real program.
class TcpAgentLink : public AgentLink {
public:
    void Send(const std::string& address, const std::string& port, const std::string& line) override;
    void RunInteractive(const std::string& address, const std::string& port, std::istream& in,
                        std::ostream& out) override;
};

}  // namespace FenloCtl
