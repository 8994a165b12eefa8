#pragma once

#include <cstdint>
#include <string>

namespace Fenlo {

// Process-wide log settings. They are written once at start, before any component thread runs.
enum LogOutputMode : int { LogToConsole = 0, LogToFile = 1, LogToSyslog = 3 };

constexpr uint16_t kDefaultLogLevel = 7;
constexpr uint32_t kDefaultLogRotateSize = 10485760;
// Rotated copies kept beside "fenlo.log"; older ones are deleted, so the log cannot fill the disk.
constexpr uint32_t kDefaultLogRotatedFilesKept = 20;

void SetLogLevel(uint16_t level);
uint16_t GetLogLevel();
void SetLogOutputMode(int mode);
int GetLogOutputMode();
void SetLogDirectory(const std::string& directory);
std::string GetLogDirectory();
// Size past which "fenlo.log" is renamed aside; tests shrink it.
void SetLogRotateSize(uint32_t bytes);
uint32_t GetLogRotateSize();
void SetLogRotatedFilesKept(uint32_t files);

bool IsLogLevelEnabled(int level);

// Console lines start with "<priority>" (syslog's 0-7; levels above 7 count as 7), the form the
// journal reads priorities from.
void SetLogToJournal(bool prefixPriorities);
// True when standard output is the stream systemd's journal connected to the process.
bool StandardOutputIsTheJournal();
int SyslogPriority(int level);
// Lines to a terminal or a file start with the local time (ISO 8601, milliseconds), unless they go
// to the journal or syslog, which stamp them themselves. Off by default: the plain line format.
void SetLogTimestamps(bool on);
std::string LogTimeStamp();

void LogErr(const std::string& text);
void LogNotice(const std::string& text);
void LogInfo(const std::string& text);
void LogDebug(const char* file, int line, const char* function, const std::string& text);
void LogData(const std::string& channel, bool written, const std::string& data);
void LogGarrul(const std::string& text);
void LogChattr(const std::string& text);

// The sink behind every writer; it never throws.
void WriteLogLine(int level, const std::string& text);
// The line as it is written, without the line end.
std::string FormatLogLine(int level, const std::string& text);

}  // namespace Fenlo

// Level-7 line with the caller's source position; the text is only composed when debug is on.
#define FENLO_LOG_DEBUG(text)                                        \
    do {                                                             \
        if (::Fenlo::IsLogLevelEnabled(7)) {                         \
            ::Fenlo::LogDebug(__FILE__, __LINE__, __func__, (text)); \
        }                                                            \
    } while (0)
