#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Fenlo {

// The running processes as the operating system lists them, for ending what an earlier run of the
// agent left behind. One implementation per platform (platform/<name>/processtable.cpp).
namespace ProcessTable {

struct Process {
    int pid = 0;
    int group = 0;         // process group
    uint64_t started = 0;  // start time since boot, in the system's clock ticks
    std::string name;      // short program name
};

// Names the current boot: start times of another boot are never compared with this one's.
std::string BootId();

// Every process that runs now; zombies and this process excluded.
std::vector<Process> List();

// The process that runs as `pid` now; pid 0 when none does.
Process Find(int pid);

// Kills `process` only while its PID still names the process started at `process.started`, so a
// reused PID is never hit. False when it had ended or could not be killed.
bool Kill(const Process& process);

}  // namespace ProcessTable
}  // namespace Fenlo
