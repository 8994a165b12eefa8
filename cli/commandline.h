#pragma once

#include <boost/program_options/options_description.hpp>
#include <iosfwd>
#include <string>

namespace FenloCtl {

constexpr const char* kDefaultAddress = "127.0.0.1";
constexpr const char* kDefaultPort = "9240";

// How the client reaches the agent; tests put a recorder in its place.
class AgentLink {
public:
    virtual ~AgentLink() = default;
    // Delivers one line and closes; throws on resolve, connect or write failures.
    virtual void Send(const std::string& address, const std::string& port, const std::string& line) = 0;
    // Copies `in` to the agent line by line and the agent's bytes to `out` until `in` ends.
    virtual void RunInteractive(const std::string& address, const std::string& port, std::istream& in,
                                std::ostream& out) = 0;
};

// The three option groups in the order the help shows them.
boost::program_options::options_description BuildOptions();

std::string UsageText(const std::string& programName);

// The company ID travels inside a quoted argument; quotes, backslashes and line ends in it are
// escaped so that the agent receives it exactly as given and as one line.
std::string RegisterLine(const std::string& companyId);
std::string UnregisterLine();

// The whole program: returns the exit code and never throws.
int Run(int argc, const char* const argv[], AgentLink& link, std::istream& in, std::ostream& out,
        std::ostream& err);

}  // namespace FenloCtl
