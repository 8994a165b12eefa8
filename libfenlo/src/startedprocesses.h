#pragma once

#include <string>

namespace Fenlo {

// Every process the agent starts (OpenVPN, stunnel, pull applications) is recorded in the data
// directory, so that nothing of it outlives the agent's next start: a child dies with a killed
// agent, but what that child started itself is reached by no death signal.
namespace StartedProcesses {

// The record in the data directory: the boot, then per process its PID, start time, whether it
// leads its own process group, and the program.
extern const char* const kRecordFile;

// Kills what the record in `directory` stands for that still runs (a notice line for each), then
// records there every process started from now on. Call once, while holding the data directory's
// lock, so that the processes of another agent are never touched.
void Open(const std::string& directory);

// Records a process the agent has just started; with `leadsGroup` every later member of its process
// group counts as started by the agent too. Nothing happens before `Open`.
void Add(int pid, const std::string& program, bool leadsGroup);

// Kills what the record stands for that still runs (the helpers a pull application left behind when
// it ended); for the end of an orderly stop, after every component stopped its own processes.
void EndLeftovers();

// Forgets the record; later processes are not recorded until the next `Open`.
void CloseForTest();

}  // namespace StartedProcesses
}  // namespace Fenlo
