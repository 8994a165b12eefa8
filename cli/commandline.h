#pragma once

#include <boost/program_options/options_description.hpp>
#include <iosfwd>
#include <string>

#include "agentlink.h"

namespace FenloCtl {

constexpr const char* kDefaultAddress = "127.0.0.1";
constexpr const char* kDefaultPort = "9240";
// Registration runs a key update and a discovery first, each retried every 30 s on failure.
constexpr int kDefaultTimeoutSeconds = 120;

// The three option groups in the order the help shows them.
boost::program_options::options_description BuildOptions();

std::string UsageText(const std::string& programName);

// The company ID travels inside a quoted argument; quotes, backslashes and line ends in it are
// escaped so that the agent receives it exactly as given and as one line.
std::string RegisterLine(const std::string& companyId);
std::string UnregisterLine();

// The whole program: returns the exit code and never throws.
int Run(int argc, const char* const argv[], AgentLink& link, std::ostream& out, std::ostream& err);

}  // namespace FenloCtl
