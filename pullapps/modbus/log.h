#pragma once

#include <string>

// The pull application writes its log to standard error, which the agent's pull-app manager traces
// line by line; the levels are the agent's (3 err … 9 chattr), the level comes from --log-level.
namespace PullappModbus {

void setLogLevel(int level);
bool isLogLevelEnabled(int level);

void logErr(const std::string& text);
void logNotice(const std::string& text);
void logInfo(const std::string& text);
void logDebug(const std::string& text);
void logData(const char* channel, bool written, const std::string& data);  // level 8: one line per message
void logChattr(const std::string& text);

}  // namespace PullappModbus
