#pragma once

#include <string>

// The operating system's own log and thread numbers, one implementation per platform
// (platform/<name>/systemlog.cpp).
namespace Fenlo {

// Names the agent in the system log: syslog's identity on POSIX, the event source on Windows.
void OpenSystemLog(const char* ident);

// One line at a syslog priority (0 to 7): syslog on POSIX, the Application event log on Windows.
void WriteSystemLog(int priority, const std::string& line);

// The calling thread's number as the system's tools show it.
long CurrentThreadNumber();

}  // namespace Fenlo
