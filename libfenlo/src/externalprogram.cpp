#include "externalprogram.h"

#include <boost/process/search_path.hpp>

namespace Fenlo {

std::string FindProgram(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        const boost::filesystem::path path = boost::process::search_path(name);
        if (!path.empty()) {
            return path.string();
        }
    }
    return std::string();
}

const std::vector<std::string>& StunnelProgramNames() {
    // Debian installs stunnel 5 as "stunnel4" (with "stunnel" beside it); the agent's own
    // folder may carry "tstunnel".
    static const std::vector<std::string> names = {"tstunnel", "stunnel4", "stunnel"};
    return names;
}

}  // namespace Fenlo
