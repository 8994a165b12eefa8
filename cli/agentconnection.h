#pragma once

#include <iosfwd>
#include <string>

#include "commandline.h"

namespace FenloCtl {

// Connects, writes the line and a line feed, shuts down both directions and closes. Nothing is
// read back. Throws boost::system::system_error on resolve, connect or write failures.
void SendLine(const std::string& address, const std::string& port, const std::string& line);

// Runs an I/O thread that copies the agent's bytes to `out` unchanged while the calling thread
// sends every line of `in`. Returns when `in` ends; only a resolve failure throws. After the
// connection fails or the agent closes it, further lines are dropped silently.
void RunInteractiveSession(const std::string& address, const std::string& port, std::istream& in,
                           std::ostream& out);

// The AgentLink of the real program.
class TcpAgentLink : public AgentLink {
public:
    void Send(const std::string& address, const std::string& port, const std::string& line) override;
    void RunInteractive(const std::string& address, const std::string& port, std::istream& in,
                        std::ostream& out) override;
};

}  // namespace FenloCtl
