#include "commandline.h"

#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <boost/program_options/variables_map.hpp>
#include <exception>
#include <ostream>
#include <sstream>

namespace po = boost::program_options;

namespace FenloCtl {
namespace {

constexpr unsigned kLineLength = 80;
constexpr unsigned kMinDescriptionLength = 40;

std::string QuoteArgument(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                quoted += "\\\"";
                break;
            case '\\':
                quoted += "\\\\";
                break;
            case '\n':
                quoted += "\\n";
                break;
            case '\r':
                quoted += "\\r";
                break;
            default:
                quoted += c;
        }
    }
    return quoted + "\"";
}

}  // namespace

po::options_description BuildOptions() {
    po::options_description commands("Commands", kLineLength, kMinDescriptionLength);
    commands.add_options()  //
        ("register,r", po::value<std::string>(),
         "register the agent to the platform with the given company id")  //
        ("unregister,u", "unregister the agent from the platform")        //
        ("interactive,i", "open an interactive telnet connection to the agent");

    po::options_description connection("Connection", kLineLength, kMinDescriptionLength);
    connection.add_options()  //
        ("address,a", po::value<std::string>()->default_value(kDefaultAddress),
         "the agent's address")  //
        ("port,p", po::value<std::string>()->default_value(kDefaultPort), "the agent's port");

    po::options_description about("About", kLineLength, kMinDescriptionLength);
    about.add_options()("help,h", "print help message");

    po::options_description all(kLineLength, kMinDescriptionLength);
    all.add(commands).add(connection).add(about);
    return all;
}

std::string UsageText(const std::string& programName) {
    std::ostringstream out;
    out << "Usage: " << programName << " "
        << "[COMMAND]"
        << " "
        << "<ARG>"
        << " "
        << "<OPTIONS>"
        << "\n";
    out << BuildOptions() << "\n";
    out << "Examples: "
        << "\n";
    out << "  " << programName << " "
        << "--register"
        << " "
        << "0000-0000-0000-0000-0000"
        << "\n";
    out << "  " << programName << " "
        << "--register"
        << " "
        << "0000-0000-0000-0000-0000"
        << " "
        << "--address 127.0.0.1"
        << " "
        << "--port 9240"
        << "\n";
    out << "  " << programName << " "
        << "--interactive"
        << "\n";
    return out.str();
}

std::string RegisterLine(const std::string& companyId) {
    return "CMD apiclient " + QuoteArgument("register " + companyId);
}

std::string UnregisterLine() {
    return "CMD apiclient " + QuoteArgument("unregister");
}

int Run(int argc, const char* const argv[], AgentLink& link, std::istream& in, std::ostream& out,
        std::ostream& err) {
    const std::string programName = argc > 0 && argv[0] != nullptr ? argv[0] : "fenloctl";
    try {
        const po::options_description options = BuildOptions();
        po::variables_map values;
        po::store(po::parse_command_line(argc, argv, options), values);
        po::notify(values);

        const std::string address = values["address"].as<std::string>();
        const std::string port = values["port"].as<std::string>();
        if (values.count("help")) {
            out << UsageText(programName) << std::flush;
            return 0;
        }
        if (values.count("register")) {
            link.Send(address, port, RegisterLine(values["register"].as<std::string>()));
            return 0;
        }
        if (values.count("unregister")) {
            link.Send(address, port, UnregisterLine());
            return 0;
        }
        if (values.count("interactive")) {
            link.RunInteractive(address, port, in, out);
            return 0;
        }
        err << UsageText(programName) << std::flush;
        return 1;
    } catch (const std::exception& e) {
        err << e.what() << std::endl;
        return 1;
    }
}

}  // namespace FenloCtl
