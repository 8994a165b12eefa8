#include "startedprocesses.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "fileupdate.h"
#include "logger.h"
#include "processtable.h"

namespace Fenlo {
namespace StartedProcesses {

const char* const kRecordFile = "fenlo.processes";

namespace {

using ProcessTable::Process;

struct Entry {
    int pid = 0;
    uint64_t started = 0;
    bool leadsGroup = false;
    std::string program;
};

// How long a killed leftover may take to vanish from the process table before it is reported.
constexpr std::chrono::milliseconds kVanishLimit{2000};
constexpr std::chrono::milliseconds kVanishPoll{20};

std::mutex mutex;
std::string recordPath;  // empty until Open
std::string bootId;
std::vector<Entry> entries;

// The running processes that `entry` stands for: the process itself while its PID names it, and
// with a group every member started after it. A PID taken by another process means the group is
// gone as well: the system does not hand out a PID while a group of that number exists.
std::vector<Process> standsFor(const Entry& entry, const std::vector<Process>& running) {
    std::vector<Process> found;
    for (const Process& process : running) {
        if (process.pid == entry.pid && process.started != entry.started) {
            return found;
        }
    }
    for (const Process& process : running) {
        const bool itself = process.pid == entry.pid;
        const bool member =
            entry.leadsGroup && process.group == entry.pid && process.started >= entry.started;
        if (itself || member) {
            found.push_back(process);
        }
    }
    return found;
}

std::vector<Entry> readRecord(const std::string& path, const std::string& boot) {
    std::vector<Entry> read;
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line) || line != "boot " + boot) {
        // Absent, or written before the last reboot: nothing it names can still run.
        return read;
    }
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Entry entry;
        char kind = 0;
        if (fields >> entry.pid >> entry.started >> kind && entry.pid > 0) {
            entry.leadsGroup = kind == 'g';
            std::getline(fields >> std::ws, entry.program);
            read.push_back(entry);
        }
    }
    return read;
}

// Over a temporary file, so a crash leaves the old record or the new one. Not synced: after a power
// loss nothing it names runs anyway.
Result<> replaceUnsynced(const std::string& path, const std::string& content) {
    const std::string temporary = path + ".tmp";
    if (WriteFileOwnerOnly(temporary, content) && ReplaceWithFile(temporary, path)) {
        return {};
    }
    std::remove(temporary.c_str());
    return Fail("");
}

// Under `mutex`.
void writeRecord() {
    std::ostringstream out;
    out << "boot " << bootId << "\n";
    for (const Entry& entry : entries) {
        out << entry.pid << " " << entry.started << " " << (entry.leadsGroup ? 'g' : 'p') << " "
            << entry.program << "\n";
    }
    UpdateFile(recordPath, out.str(), "Could not write " + recordPath, replaceUnsynced);
}

// Kills what `recorded` stands for that runs and waits until the process table no longer lists it.
// `why` ends each notice line.
void endAll(const std::vector<Entry>& recorded, const std::string& why) {
    const std::vector<Process> running = ProcessTable::List();
    std::vector<std::pair<Process, std::string>> targets;
    for (const Entry& entry : recorded) {
        for (const Process& process : standsFor(entry, running)) {
            const bool known = std::any_of(targets.begin(), targets.end(), [&](const auto& target) {
                return target.first.pid == process.pid;
            });
            if (!known) {
                targets.emplace_back(process, entry.program);
            }
        }
    }
    // Killed at once: their owner is gone, and it took its own children down with SIGKILL too.
    for (const auto& target : targets) {
        ProcessTable::Kill(target.first);
    }
    const auto deadline = std::chrono::steady_clock::now() + kVanishLimit;
    for (const auto& target : targets) {
        const Process& process = target.first;
        const std::string text =
            "process " + std::to_string(process.pid) + " (" + process.name + ") of " + target.second + why;
        for (;;) {
            const Process now = ProcessTable::Find(process.pid);
            if (now.pid == 0 || now.started != process.started) {
                LogNotice("Ended " + text);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                LogErr("Could not end " + text);
                break;
            }
            std::this_thread::sleep_for(kVanishPoll);
        }
    }
}

}  // namespace

void Open(const std::string& directory) {
    std::lock_guard<std::mutex> lock(mutex);
    recordPath = directory + "/" + kRecordFile;
    bootId = ProcessTable::BootId();
    endAll(readRecord(recordPath, bootId), ", left over from an earlier run");
    entries.clear();
    writeRecord();
}

void Add(int pid, const std::string& program, bool leadsGroup) {
    std::lock_guard<std::mutex> lock(mutex);
    if (recordPath.empty()) {
        return;
    }
    const std::vector<Process> running = ProcessTable::List();
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const Entry& entry) { return standsFor(entry, running).empty(); }),
                  entries.end());
    const Process process = ProcessTable::Find(pid);
    if (process.pid != 0) {
        entries.push_back(Entry{pid, process.started, leadsGroup, program});
    }
    writeRecord();
}

void EndLeftovers() {
    std::lock_guard<std::mutex> lock(mutex);
    if (recordPath.empty()) {
        return;
    }
    endAll(entries, ", left behind while the agent ran");
    entries.clear();
    writeRecord();
}

void CloseForTest() {
    std::lock_guard<std::mutex> lock(mutex);
    recordPath.clear();
    entries.clear();
}

}  // namespace StartedProcesses
}  // namespace Fenlo
