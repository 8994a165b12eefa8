// Checks a logging configuration with the agent's own rules and messages, without an agent:
//   lodrin-configcheck FILE   (- for standard input)
// Prints every part the agent would refuse, then the devices it would log. Exit code 0 when the
// whole configuration is accepted, 1 when any part of it is refused, 2 when FILE cannot be read.
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "liblodrin/device.h"
#include "liblodrin/deviceregistry.h"
#include "logger.h"

namespace {

// The agent's notice and err lines, without the level and thread columns that mean nothing here.
std::string Message(const std::string& line) {
    const size_t close = line.find("] ");
    if (line.compare(0, 1, "[") != 0 || close == std::string::npos) {
        return line;
    }
    const size_t text = line.find(' ', line.find_first_not_of(' ', close + 2));
    return text == std::string::npos ? line : line.substr(text + 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: lodrin-configcheck FILE (- for standard input)" << std::endl;
        return 2;
    }
    const std::string path = argv[1];
    std::string text;
    if (path == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::cerr << path << ": cannot be read" << std::endl;
            return 2;
        }
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }

    Fenlo::SetLogOutputMode(Fenlo::LogToConsole);
    Fenlo::SetLogLevel(5);
    std::ostringstream logged;
    std::streambuf* const console = std::cout.rdbuf(logged.rdbuf());
    Lodrin::DeviceRegistry registry(5, 100);
    registry.loadConfig(text);
    const std::vector<std::string> ids = registry.getDeviceIds();
    std::string devices;
    for (const std::string& id : ids) {
        const Lodrin::DevicePtr device = registry.getDevice(id);
        devices += "\n  " + id + " (" + (device ? device->protocol : std::string("?")) + ")";
    }
    const std::string config = registry.getConfig();
    registry.loadConfig(std::string());
    std::cout.rdbuf(console);

    size_t problems = 0;
    std::istringstream lines(logged.str());
    for (std::string line; std::getline(lines, line);) {
        std::cout << path << ": " << Message(line) << "\n";
        ++problems;
    }
    if (config.empty()) {
        std::cout << path << ": refused, nothing would be logged" << std::endl;
        return 1;
    }
    std::cout << path << ": configuration " << config << ", " << ids.size() << " devices" << devices << "\n";
    std::cout << path << ": " << (problems == 0 ? "accepted" : "partly refused") << std::endl;
    return problems == 0 ? 0 : 1;
}
