/*
 * Starts real `sleep` children and checks which of them the process record ends, and what it
 * writes to its file. The tests about opening write the record by hand, then open it and look at
 * the child and at the captured log. The remaining tests start children and pass them to `Add`,
 * most of them after opening the record. The record is reached through static calls, so the
 * fixture closes it after each test; its reaper then kills and collects the children.
 */
#include "startedprocesses.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "processtable.h"
#include "testutil.h"

using namespace Fenlo;
using FenloTest::ReadFile;
using FenloTest::TempDir;
using FenloTest::WriteFile;

extern char** environ;

namespace {

// `sleep 600`, started as a child of the test; `ownGroup` makes it lead a new process group.
pid_t startSleeper(bool ownGroup = false, int group = 0) {
    // The attributes carry nothing but the process group. With both arguments at their defaults no
    // flag is set and the child stays in the group of the test itself.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownGroup || group != 0) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 stands for the child's own process ID, so `ownGroup` with the default `group`
        // makes the child a leader. A nonzero `group` puts it into that group, which has to exist
        // already.
        posix_spawnattr_setpgroup(&attributes, group);
    }
    // posix_spawnp takes the arguments as pointers to non-const characters, so the words are
    // writable arrays and not literals.
    char sleep[] = "sleep";
    char seconds[] = "600";
    char* argv[] = {sleep, seconds, nullptr};
    pid_t pid = 0;
    // The result is an error number, not -1 with errno; 0 means that the child was started.
    const int failed = posix_spawnp(&pid, "sleep", nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        // 0 tells the caller that nothing was started, since no child can have that process ID.
        return 0;
    }
    // posix_spawn returns once the child runs the program, but not under qemu-user, whose vfork is
    // a fork: a test that ends the group's leader before the child joined its group would race.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A child that has merely forked still bears the name of the test program. Once the table
    // shows "sleep", the exec is done, and so is the change of group that comes before it. After
    // ten seconds the ID is returned even if the name never showed up.
    while (ProcessTable::Find(pid).name != "sleep" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pid;
}

// Relies on `Find` answering with a process ID of 0 when it has no such process.
bool running(pid_t pid) {
    return ProcessTable::Find(pid).pid != 0;
}

// Ends and reaps what a test started, whatever the test did to it.
struct Reaper {
    // The destructor also runs when an ASSERT leaves the test early. For a child that the test has
    // already reaped, waitpid has nothing to wait for and returns at once with an error that is
    // ignored.
    std::vector<pid_t> pids;
    ~Reaper() {
        for (pid_t pid : pids) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Builds the whole text of a record: the boot line, then one line per entry. `recordOf({"12 99 p
// /bin/x"})` gives "boot <id>\n12 99 p /bin/x\n", and an empty list gives the boot line alone. The
// default ID is asked for at each call, so a record belongs to the running boot unless a test
// passes another.
std::string recordOf(const std::vector<std::string>& lines,
                     const std::string& boot = ProcessTable::BootId()) {
    std::string text = "boot " + boot + "\n";
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

// `entry(12, 99, 'p', "/bin/x")` gives "12 99 p /bin/x". The kind is 'p' for a single process and
// 'g' for a whole group, matching the last argument of `Add`. The start time tells a process from
// a later one that got the same ID.
std::string entry(pid_t pid, uint64_t started, char kind, const std::string& program) {
    return std::to_string(pid) + " " + std::to_string(started) + " " + kind + " " + program;
}

class StartedProcessesTest : public testing::Test {
protected:
    // Runs before the members are destroyed, so the record is closed while its folder is still
    // there.
    void TearDown() override { StartedProcesses::CloseForTest(); }

    // Opens the record in `dir_` and returns what was logged meanwhile.
    std::string open() {
        // googletest allows one capture of standard output at a time, so this must not be called
        // while a test is capturing by itself.
        testing::internal::CaptureStdout();
        StartedProcesses::Open(dir_.path().string());
        return testing::internal::GetCapturedStdout();
    }
    std::string record() const { return dir_.file(StartedProcesses::kRecordFile); }

    TempDir dir_;
    // Declared after `dir_` and therefore destroyed before it: the children are gone before the
    // folder object is.
    Reaper reaper_;
};

// The record names openvpn while the process is really `sleep`, and it is ended all the same:
// process ID and start time decide, not the program. The notice shows both, the running name in
// parentheses and the recorded program after it.
TEST_F(StartedProcessesTest, OpeningEndsARecordedProcessThatStillRunsWithANotice) {
    const pid_t pid = startSleeper();
    ASSERT_NE(pid, 0);
    reaper_.pids.push_back(pid);
    WriteFile(record(), recordOf({entry(pid, ProcessTable::Find(pid).started, 'p', "/usr/sbin/openvpn")}));

    const std::string log = open();

    EXPECT_FALSE(running(pid));
    EXPECT_NE(log.find("Ended process " + std::to_string(pid) +
                       " (sleep) of /usr/sbin/openvpn, left over from an "
                       "earlier run"),
              std::string::npos)
        << log;
}

TEST_F(StartedProcessesTest, OpeningEndsTheMembersOfARecordedGroupWhoseLeaderIsGone) {
    // The group's leader ended (as a killed agent's pull application does); its helper stays.
    const pid_t leader = startSleeper(true);
    ASSERT_NE(leader, 0);
    // Read while the leader lives, because the table can no longer tell its start time once it is
    // reaped.
    const uint64_t started = ProcessTable::Find(leader).started;
    // The helper has to join before the leader is killed, while the group is certain to exist.
    const pid_t helper = startSleeper(false, leader);
    reaper_.pids.push_back(helper);
    ASSERT_NE(helper, 0);
    ::kill(leader, SIGKILL);
    // Left unreaped, the leader would keep the group's number as a zombie: reap it as init would.
    ::waitpid(leader, nullptr, 0);
    // Only the leader's ID is recorded. The helper appears nowhere in the file, so it can be found
    // through its group alone.
    WriteFile(record(), recordOf({entry(leader, started, 'g', "/opt/pullapp-x")}));

    const std::string log = open();

    EXPECT_FALSE(running(helper));
    EXPECT_NE(log.find("Ended process " + std::to_string(helper) + " (sleep) of /opt/pullapp-x"),
              std::string::npos)
        << log;
}

// A record that does not name the running process exactly never ends it.
struct Untouched {
    // Becomes the last part of the test's name, where googletest accepts letters, digits and
    // underscores.
    const char* name;
    uint64_t startedOffset;  // added to the process's start time
    char kind;
    bool otherBoot;
};

class StartedProcessesUntouchedTest : public StartedProcessesTest,
                                      public testing::WithParamInterface<Untouched> {};

TEST_P(StartedProcessesUntouchedTest, OpeningLeavesAProcessTheRecordDoesNotName) {
    // In the group case the sleeper must lead a group. Otherwise no group would have the recorded
    // number, and the test would pass without trying anything.
    const pid_t pid = startSleeper(GetParam().kind == 'g');
    ASSERT_NE(pid, 0);
    reaper_.pids.push_back(pid);
    // With an offset of 1, a process started at 5000 is recorded as started at 5001: same ID,
    // different process.
    const uint64_t started = ProcessTable::Find(pid).started + GetParam().startedOffset;
    WriteFile(record(), recordOf({entry(pid, started, GetParam().kind, "/opt/pullapp-x")},
                                 GetParam().otherBoot ? "another-boot" : ProcessTable::BootId()));

    const std::string log = open();

    EXPECT_TRUE(running(pid));
    EXPECT_EQ(log.find("Ended process"), std::string::npos) << log;
}

// The first two cases differ from the running process in the start time alone, the third in the
// boot ID alone, so each shows that one mismatch is enough to spare it.
INSTANTIATE_TEST_SUITE_P(Cases, StartedProcessesUntouchedTest,
                         testing::Values(Untouched{"ReusedProcessId", 1, 'p', false},
                                         Untouched{"ReusedGroupNumber", 1, 'g', false},
                                         Untouched{"RecordOfAnotherBoot", 0, 'p', true}),
                         [](const testing::TestParamInfo<Untouched>& info) { return info.param.name; });

TEST_F(StartedProcessesTest, AddedProcessesAreRecordedAndEndedProcessesDropped) {
    open();
    const pid_t first = startSleeper();
    const pid_t second = startSleeper(true);
    reaper_.pids = {first, second};
    // `first` is added while it runs and is dead and reaped by the second `Add`. That call
    // rewrites the record, and the entry of the ended process must be missing from it.
    StartedProcesses::Add(first, "/usr/bin/stunnel4", false);
    ::kill(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
    StartedProcesses::Add(second, "/opt/pullapp-x", true);

    EXPECT_EQ(ReadFile(record()),
              recordOf({entry(second, ProcessTable::Find(second).started, 'g', "/opt/pullapp-x")}));
}

TEST_F(StartedProcessesTest, EndingLeftoversKillsWhatARecordedGroupLeftBehind) {
    open();
    const pid_t leader = startSleeper(true);
    ASSERT_NE(leader, 0);
    // Added while the leader is alive, since its start time belongs to the entry. The helper
    // started next is never added.
    StartedProcesses::Add(leader, "/opt/pullapp-x", true);
    const pid_t helper = startSleeper(false, leader);
    reaper_.pids.push_back(helper);
    ::kill(leader, SIGKILL);
    ::waitpid(leader, nullptr, 0);

    testing::internal::CaptureStdout();
    // Works on what was added in this run, without reopening. The notice ends differently from the
    // one at opening: "left behind while the agent ran" instead of "left over from an earlier
    // run".
    StartedProcesses::EndLeftovers();
    const std::string log = testing::internal::GetCapturedStdout();

    EXPECT_FALSE(running(helper));
    EXPECT_NE(log.find("Ended process " + std::to_string(helper) +
                       " (sleep) of /opt/pullapp-x, left behind while "
                       "the agent ran"),
              std::string::npos)
        << log;
}

TEST_F(StartedProcessesTest, NothingIsRecordedBeforeOpening) {
    const pid_t pid = startSleeper();
    reaper_.pids.push_back(pid);
    // `open()` was not called, so there is no folder to write to and the call must leave no file
    // behind.
    StartedProcesses::Add(pid, "/usr/bin/stunnel4", false);
    EXPECT_FALSE(boost::filesystem::exists(record()));
}

}  // namespace

TEST_F(StartedProcessesTest, AnUnwritableRecordIsSaidAtErrOnceAndAnUnchangedOneIsNotWritten) {
    WriteFile(record(), recordOf({}));
    // Creating the temporary record fails even for root while a folder holds its name; not empty,
    // the folder outlives the clean-up after the failure.
    boost::filesystem::create_directory(record() + ".tmp");
    WriteFile(record() + ".tmp/keep", "");
    // The output of opening is kept too. The record already holds just the boot line, so opening
    // has nothing to change; an attempt to write here would fail and add to the errors counted
    // below.
    std::string log = open();
    const pid_t first = startSleeper();
    const pid_t second = startSleeper();
    reaper_.pids = {first, second};
    testing::internal::CaptureStdout();
    StartedProcesses::Add(first, "/usr/bin/stunnel4", false);
    StartedProcesses::Add(second, "/usr/sbin/openvpn", false);
    log += testing::internal::GetCapturedStdout();

    size_t errors = 0;
    // Each search starts one character past the last hit, so every error line counts once. Both
    // `Add` calls fail to write, yet a single error is expected.
    for (size_t at = log.find("[   err]"); at != std::string::npos; at = log.find("[   err]", at + 1)) {
        ++errors;
    }
    EXPECT_EQ(errors, 1u) << log;
    EXPECT_NE(log.find("Could not write " + record() + "\n"), std::string::npos) << log;
    // New text goes to the temporary name first, so the failed writes leave the old record as it
    // was.
    EXPECT_EQ(ReadFile(record()), recordOf({}));
}
