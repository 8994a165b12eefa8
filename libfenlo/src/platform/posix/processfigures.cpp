#include "processfigures.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace Fenlo {
namespace {

// The boot time in seconds since the epoch, from the "btime" line of /proc/stat.
double BootTime() {
    std::ifstream in("/proc/stat");
    std::string key;
    double value = 0;
    while (in >> key) {
        if (key == "btime" && in >> value) {
            return value;
        }
        in.ignore(1 << 20, '\n');
    }
    return 0;
}

uint64_t CountOpenDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return 0;
    }
    uint64_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(dir);
    // Not the one opendir held.
    return count > 0 ? count - 1 : 0;
}

}  // namespace

ProcessFigures ReadProcessFigures() {
    ProcessFigures figures;
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold blanks and parentheses: the fields start after the last ')'.
    const size_t end = text.rfind(')');
    if (end == std::string::npos) {
        return figures;
    }
    std::istringstream fields(text.substr(end + 2));
    std::vector<std::string> field((std::istream_iterator<std::string>(fields)),
                                   std::istream_iterator<std::string>());
    // Field 3 (state) is the first here: field n is at n - 3.
    if (field.size() < 22) {
        return figures;
    }
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));
    figures.cpuSeconds = (std::stod(field[14 - 3]) + std::stod(field[15 - 3])) / ticks;
    figures.threads = std::stoull(field[20 - 3]);
    figures.startTime = BootTime() + std::stod(field[22 - 3]) / ticks;
    figures.virtualBytes = std::stod(field[23 - 3]);
    figures.residentBytes = std::stod(field[24 - 3]) * pageSize;
    figures.openDescriptors = CountOpenDescriptors();
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        figures.maxDescriptors = static_cast<uint64_t>(limit.rlim_cur);
    }
    figures.known = true;
    return figures;
}

}  // namespace Fenlo
