/*
 * Writes log lines to standard error, filtered by one process-wide level. The log functions go
 * through writeLine(), which drops lines whose level number is above logLevel, flushes after each
 * one and adds the level's name in front.
 */
#include "log.h"

#include <cstdio>

namespace PullappModbus {
namespace {

// Applies until setLogLevel() is called; at 7, debug lines appear while levels 8 and 9 are
// dropped.
int logLevel = 7;

const char* levelName(int level) {
    static const char* const names[] = {"emerg",  "alert", "crit",  "err",    "warning",
                                        "notice", "info",  "debug", "garrul", "chattr"};
    return level >= 0 && level <= 9 ? names[level] : "?";
}

void writeLine(int level, const std::string& text) {
    if (!isLogLevelEnabled(level)) {
        return;
    }
    // One fprintf per line, so a line is never interleaved with another writer's.
    std::fprintf(stderr, "[%6s] %s\n", levelName(level), text.c_str());
    std::fflush(stderr);
}

}  // namespace

void setLogLevel(int level) {
    logLevel = level;
}
bool isLogLevelEnabled(int level) {
    return logLevel >= level;
}

void logErr(const std::string& text) {
    writeLine(3, text);
}
void logNotice(const std::string& text) {
    writeLine(5, text);
}
void logInfo(const std::string& text) {
    writeLine(6, text);
}
void logDebug(const std::string& text) {
    writeLine(7, text);
}
void logChattr(const std::string& text) {
    writeLine(9, text);
}

void logData(const char* channel, bool written, const std::string& data) {
    // Checked here as well as in writeLine(), to spare building the text when data logging is off.
    if (isLogLevelEnabled(8)) {
        writeLine(8, std::string("[") + channel + "] " + (written ? "W " : "R ") + data);
    }
}

}  // namespace PullappModbus
