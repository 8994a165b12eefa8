/*
 * Turns a message and its level into one line and sends it to the console, the system log or
 * fenlo.log, depending on the output mode. LogErr and its siblings compare their level with the
 * global one and then call WriteLogLine, which does not check it again. g_writeLock is held for
 * the whole write, so lines of several threads do not mix and rotation runs alone. It also guards
 * the directory string, while the other settings are atomics that can change at any time.
 */
#include "logger.h"

#include <atomic>
#include <boost/filesystem.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>

#include "localtime.h"
#include "stringhelpers.h"
#include "systemlog.h"

namespace fs = boost::filesystem;

namespace Fenlo {
namespace {

std::atomic<uint16_t> g_level{kDefaultLogLevel};
std::atomic<int> g_outputMode{LogToConsole};
std::atomic<uint32_t> g_rotateSize{kDefaultLogRotateSize};
std::atomic<uint32_t> g_keepRotated{kDefaultLogRotatedFilesKept};
std::atomic<bool> g_journal{false};
std::atomic<bool> g_timestamps{false};
std::string g_directory;
// Not recursive: code running under it, such as RotateIfNeeded, must not log or call
// GetLogDirectory, or the thread would block itself.
std::mutex g_writeLock;

// The first eight names follow the syslog severities 0 to 7; 8 and 9 are finer steps below debug.
const char* LevelName(int level) {
    static const char* const names[] = {"emerg",  "alert", "crit",  "err",    "warning",
                                        "notice", "info",  "debug", "garrul", "chattr"};
    if (level < 0 || level > 9) {
        return "?";
    }
    return names[level];
}

std::string ThreadIdText() {
    std::ostringstream out;
    out << std::hex << CurrentThreadNumber();
    return out.str();
}

std::string PadLeft(const std::string& text, size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// Renames fenlo.log aside as fenlo.N.log, N being the count of log files that carry its stem.
void RotateIfNeeded(const fs::path& file) {
    // Checked before a line is added, so the file may exceed the limit by its last line.
    if (!fs::exists(file) || fs::file_size(file) <= g_rotateSize.load()) {
        return;
    }
    fs::path directory = file.parent_path();
    // With no log directory set the path is just "fenlo.log", whose parent is empty and cannot be
    // iterated.
    if (directory.empty()) {
        directory = ".";
    }
    const std::string stem = file.stem().string();
    const std::string extension = file.extension().string();
    // Counts fenlo.log itself too, so the first copy becomes fenlo.1.log and, with that one
    // present, the next fenlo.2.log.
    unsigned count = 0;
    // Rotated copies proper, "<stem>.<N><extension>", by number.
    std::map<unsigned long, fs::path> rotated;
    for (const auto& entry : fs::directory_iterator(directory)) {
        const fs::path& p = entry.path();
        if (p.extension() != ".log") {
            continue;
        }
        const std::string name = p.stem().string();
        if (name.find(stem) != std::string::npos) {
            ++count;
        }
        const std::string prefix = stem + ".";
        unsigned long number = 0;
        // Only regular files with a numeric suffix can be deleted later. "fenlo.old.log" raises
        // the count but never enters the map.
        if (p.extension() == extension && fs::is_regular_file(entry.status()) &&
            name.compare(0, prefix.size(), prefix) == 0 && ParseDecimal(name.substr(prefix.size()), number)) {
            rotated[number] = p;
        }
    }
    unsigned long number = count;
    // Once old copies were deleted, the count may name a copy still there; never overwrite one.
    if (rotated.count(number) != 0) {
        // With two copies kept, fenlo.log, fenlo.2.log and fenlo.3.log give a count of 3, which is
        // taken, so the new copy gets 4.
        number = rotated.rbegin()->first + 1;
    }
    const fs::path target = directory / (stem + "." + std::to_string(number) + extension);
    fs::rename(file, target);
    rotated[number] = target;
    // Bounded on disk: the oldest copies go first.
    while (rotated.size() > g_keepRotated.load()) {
        // The error_code overload does not throw. The entry leaves the map even if the file could
        // not be removed, so the loop always ends; a limit of 0 removes the new copy as well.
        boost::system::error_code ignored;
        fs::remove(rotated.begin()->second, ignored);
        rotated.erase(rotated.begin());
    }
}

}  // namespace

void SetLogLevel(uint16_t level) {
    g_level = level;
}
uint16_t GetLogLevel() {
    return g_level;
}
void SetLogOutputMode(int mode) {
    g_outputMode = mode;
}
int GetLogOutputMode() {
    return g_outputMode;
}
void SetLogDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> lock(g_writeLock);
    g_directory = directory;
}
std::string GetLogDirectory() {
    std::lock_guard<std::mutex> lock(g_writeLock);
    return g_directory;
}
void SetLogRotateSize(uint32_t bytes) {
    g_rotateSize = bytes;
}

uint32_t GetLogRotateSize() {
    return g_rotateSize;
}

void SetLogRotatedFilesKept(uint32_t files) {
    g_keepRotated = files;
}

bool IsLogLevelEnabled(int level) {
    // Higher numbers are less urgent: at level 5 a notice passes and info does not.
    return level <= static_cast<int>(g_level.load());
}

// One message is one line: line breaks inside a text (a console argument, a server's answer) are
// written escaped, so no input can start a line of its own in the log.
std::string FormatLogLine(int level, const std::string& text) {
    return "[" + PadLeft(LevelName(level), 6) + "] " + PadLeft(ThreadIdText(), 4) + " " +
           EscapeLineBreaks(text);
}

// Local time with milliseconds and the UTC offset (ISO 8601), for lines that nothing else stamps.
std::string LogTimeStamp() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return LocalTimeText(now.tv_sec, static_cast<int>(now.tv_nsec / 1000000));
}

void SetLogTimestamps(bool on) {
    g_timestamps = on;
}

int SyslogPriority(int level) {
    // Syslog knows only 0 to 7, so levels 8 and 9 are filed as debug.
    return level < 0 ? 0 : level > 7 ? 7 : level;
}

void SetLogToJournal(bool prefixPriorities) {
    g_journal = prefixPriorities;
}

void WriteLogLine(int level, const std::string& text) {
    try {
        std::lock_guard<std::mutex> lock(g_writeLock);
        // Read once, so a mode changed meanwhile cannot split one line between two destinations.
        const int mode = g_outputMode;
        if (mode == LogToConsole) {
            // "<N>" lets the journal file the line under its priority (journalctl -p).
            if (g_journal) {
                // The prefix must be the very first thing on the line to be recognised, and the
                // journal stamps the time itself, hence no timestamp in this branch.
                std::cout << "<" << SyslogPriority(level) << ">";
            } else if (g_timestamps) {
                std::cout << LogTimeStamp() << " ";
            }
            std::cout << FormatLogLine(level, text) << std::endl;
            return;
        }
        if (mode == LogToSyslog) {
            WriteSystemLog(SyslogPriority(level), FormatLogLine(level, text));
            return;
        }
        if (mode != LogToFile) {
            return;
        }
        try {
            const fs::path file = fs::path(g_directory) / "fenlo.log";
            // Rotation comes before opening, so the rename meets no stream of this function, and
            // the append below then creates a fresh file.
            RotateIfNeeded(file);
            std::ofstream out(file.string(), std::ios::app);
            if (out) {
                if (g_timestamps) {
                    out << LogTimeStamp() << " ";
                }
                out << FormatLogLine(level, text) << std::endl;
            }
        } catch (const std::exception& e) {
            // A filesystem error, for example during rotation, is reported on stderr and the
            // message itself goes to the console, so it is not lost.
            std::cerr << FormatLogLine(level, std::string("Cannot log to file: ") + e.what()) << std::endl;
            std::cout << FormatLogLine(level, text) << std::endl;
        }
    } catch (...) {
        // Logging must never take its caller down.
    }
}

void LogErr(const std::string& text) {
    if (IsLogLevelEnabled(3)) {
        WriteLogLine(3, text);
    }
}

void LogNotice(const std::string& text) {
    if (IsLogLevelEnabled(5)) {
        WriteLogLine(5, text);
    }
}

void LogInfo(const std::string& text) {
    if (IsLogLevelEnabled(6)) {
        WriteLogLine(6, text);
    }
}

void LogDebug(const char* file, int line, const char* function, const std::string& text) {
    // Testing here avoids building the joined string when debug is off.
    if (IsLogLevelEnabled(7)) {
        WriteLogLine(7, std::string(file) + ":" + std::to_string(line) + ":" + function + ": " + text);
    }
}

void LogData(const std::string& channel, bool written, const std::string& data) {
    if (IsLogLevelEnabled(7)) {
        // "W" marks data that was written to the channel, "R" data that was read.
        WriteLogLine(7, "[" + channel + "] " + (written ? "W" : "R") + " " + data);
    }
}

void LogGarrul(const std::string& text) {
    if (IsLogLevelEnabled(8)) {
        WriteLogLine(8, text);
    }
}

void LogChattr(const std::string& text) {
    if (IsLogLevelEnabled(9)) {
        WriteLogLine(9, text);
    }
}

}  // namespace Fenlo
