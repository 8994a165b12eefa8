#pragma once

#include <cstdint>

namespace Fenlo {

// What the agent's process uses, as monitoring reads it of every program.
struct ProcessFigures {
    bool known = false;
    double residentBytes = 0;
    double virtualBytes = 0;
    double cpuSeconds = 0;
    // Seconds since the epoch.
    double startTime = 0;
    uint64_t threads = 0;
    uint64_t openDescriptors = 0;
    uint64_t maxDescriptors = 0;
};

ProcessFigures ReadProcessFigures();

}  // namespace Fenlo
