/*
 * Exercises the manager that runs a pull application process per device, with small shell scripts
 * standing in for the real programs. The fixture puts a temporary directory at the front of PATH
 * and makes another the working directory; a test writes its scripts there, registers devices and
 * lets the manager start them. The scripts leave their PID, start time and command line in record
 * files, and the tests judge the manager by these files, by /proc and by the captured log.
 * Starting is asynchronous, so a test has to wait for a script's start record before it reads the
 * other records or relies on the process.
 */
#include "liblodrin/pullappmanager.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "enginetestutil.h"
#include "logger.h"
#include "tempdir.h"
#include "waituntil.h"

using namespace Lodrin;
using namespace EngineTest;
using FenloTest::TempDir;
namespace fs = boost::filesystem;

namespace {

// Distinctive on purpose: searching a log or an argument list for this text shows whether the key
// got there.
const char* const kKey = "Zq7PullKey42";

// A file that does not exist gives an empty vector, because the stream fails to open and the first
// getline ends the loop. Callers rely on that when they poll for a record that no script has
// written yet.
std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A zombie no longer runs; it counts as gone.
bool processAlive(pid_t pid) {
    // The stat file disappears once the process has ended and been reaped, so a failed read means
    // gone. Until the parent reaps it, the file remains with state Z, which is why the state has
    // to be looked at as well.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) {
        return false;
    }
    // The line reads "PID (name) state ...", and the name may itself hold blanks and parentheses,
    // so only the last ')' marks its end. For "12 (a) b) S 1" that is the one before " S", and the
    // state is two characters further on.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
           stat[close + 2] != 'X';
}

// Overlapping matches count too, since the search goes on one character after the last hit: "aa"
// occurs twice in "aaa".
size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// A custom device gets a configured key and no address; the others get one fixed address and port.
// A test that registers several devices of the latter kind gives them different addresses itself.
DevicePtr device(const std::string& id, const std::string& protocol) {
    auto d = std::make_shared<Device>();
    d->id = id;
    d->protocol = protocol;
    d->pullAppKey = kKey;
    if (protocol == "custom") {
        d->key = "customkey";
    } else {
        d->ipAddress = "10.0.0.1";
        d->port = 502;
    }
    return d;
}

// Puts fake pull applications on the search path (or in the working directory) and the working
// directory into a fresh place; every fake records its start in <name>.runs (PID and time) and its
// command line in <name>.args.
class PullAppManagerTest : public testing::Test {
protected:
    void SetUp() override {
        // getenv returns null for an unset variable, from which no std::string may be built. The
        // old value stays behind the new directory in PATH because the scripts still need date,
        // sleep, head and tr from it.
        oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (bin_.str() + ":" + oldPath_).c_str(), 1);
        oldCwd_ = fs::current_path();
        // A lookup in the working directory must not meet programs lying where the tests were
        // launched.
        fs::current_path(work_.path());
        registry_ = std::make_shared<DeviceRegistry>(5, 100);
    }
    void TearDown() override {
        registry_.reset();
        // The process has to leave work_ before the fixture's members, and with them that
        // directory, are destroyed.
        fs::current_path(oldCwd_);
        ::setenv("PATH", oldPath_.c_str(), 1);
    }

    // `before` runs ahead of the record, `after` (default: keep running) behind it.
    std::string fake(const std::string& protocol, const std::string& after = "exec sleep 600",
                     const std::string& before = "", const TempDir* dir = nullptr) {
        const std::string name = "pullapp-" + protocol;
        // Without `dir` the script goes to bin_, which is on the search path.
        const std::string path = (dir ? *dir : bin_).file(name);
        // The unnamed stream closes the file at the end of this statement, before the script can
        // be started; Linux refuses to execute a file that is still open for writing. In the
        // script, .args is written before .runs, so a start record implies a complete argument
        // record. Restarts overwrite .args but append to .runs, which therefore counts the starts.
        // The default `exec sleep` replaces the shell and keeps its PID, so the recorded PID is
        // that of the process that goes on running.
        std::ofstream(path) << "#!/bin/sh\n"
                            << before << "\n"
                            << "printf '%s\\n' \"$0\" \"$@\" > '" << record(name + ".args") << "'\n"
                            << "echo $$ $(date +%s.%N) >> '" << record(name + ".runs") << "'\n"
                            << after << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }
    std::string record(const std::string& name) const { return records_.file(name); }
    std::vector<std::string> runs(const std::string& protocol) {
        return readLines(record("pullapp-" + protocol + ".runs"));
    }
    // Asks for at least `count`, because a script that ends by itself may have been started again
    // between two polls.
    bool waitForRuns(const std::string& protocol, size_t count) {
        return FenloTest::WaitUntil([&] { return runs(protocol).size() >= count; });
    }
    // stoi stops at the first character that is no digit: "4711 1700000000.5" gives 4711, and
    // timeOf takes what follows the blank.
    static pid_t pidOf(const std::string& run) { return std::stoi(run); }
    static double timeOf(const std::string& run) { return std::stod(run.substr(run.find(' ') + 1)); }

    // Short defaults keep the tests quick: one second before a restart, and 200 ms between the
    // request to end and the forced kill.
    std::unique_ptr<PullAppManager> manager(
        uint16_t restartDelay = 1, std::chrono::milliseconds grace = std::chrono::milliseconds(200)) {
        return std::make_unique<PullAppManager>(registry_, "", restartDelay, grace);
    }

    // Records have a directory of their own, apart from the two places where programs are looked
    // up.
    TempDir bin_, work_, records_;
    std::shared_ptr<DeviceRegistry> registry_;

private:
    std::string oldPath_;
    fs::path oldCwd_;
};

// How a pull application gets its key: our own (modbus) and those of the protocols named take it
// from the environment, others from their command line, which any local user can read.
struct KeyPassing {
    std::string name;
    std::string protocol;
    std::vector<std::string> keyFromEnvironment;  // the setting
    // True when the command line must name the environment variable and not hold the key itself.
    bool inEnvironmentOnly;
};

class PullAppKeyTest : public PullAppManagerTest, public testing::WithParamInterface<KeyPassing> {};

TEST_P(PullAppKeyTest, StartsPullappOfTheProtocolWithTheSixArgumentsAndTheKeyInItsEnvironment) {
    const std::string protocol = GetParam().protocol;
    // "${NAME-unset}" yields "unset" only for a missing variable, so one that is set but empty
    // would show up as an empty line. This record is written ahead of .runs and is complete once
    // the start has been seen.
    const std::string path = fake(
        protocol, "exec sleep 600",
        "printf '%s\\n' \"${FENLO_DEVICE_KEY-unset}\" \"${NOTIFY_SOCKET-unset}\" > '" + record("env") + "'");
    // The service manager's variables stay the agent's, whatever else goes into the environment.
    struct ServiceManager {
        // Setting and clearing through an object removes the variable from the test process even
        // when an ASSERT leaves the test early.
        ServiceManager() { ::setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1); }
        ~ServiceManager() { ::unsetenv("NOTIFY_SOCKET"); }
    } serviceManager;
    registry_->addDevice(device("dev1", protocol));
    auto pullApps = manager();
    pullApps->setKeyFromEnvironment(GetParam().keyFromEnvironment);
    LogCapture log;
    pullApps->update();
    ASSERT_TRUE(waitForRuns(protocol, 1)) << log.text();
    // The kernel runs a script as "/bin/sh path arguments", so $0 is the path and the program name
    // in second place is an argument of its own. With it there are six arguments after the path.
    const std::vector<std::string> expected = {path,
                                               "pullapp-" + protocol,
                                               "--device-id=dev1",
                                               GetParam().inEnvironmentOnly
                                                   ? "--device-key-env=FENLO_DEVICE_KEY"
                                                   : std::string("--device-key=") + kKey,
                                               "--steward-host=127.0.0.1",
                                               "--steward-port=9230",
                                               "--log-level=" + std::to_string(Fenlo::GetLogLevel())};
    EXPECT_EQ(readLines(record("pullapp-" + protocol + ".args")), expected);
    // The environment holds the key in all four cases, also where the command line carries it.
    EXPECT_EQ(readLines(record("env")), (std::vector<std::string>{kKey, "unset"}));
    EXPECT_TRUE(pullApps->isProcessRunning("dev1"));
    // Ending the manager first puts what it logs while stopping under the check for the key as
    // well.
    pullApps.reset();
    EXPECT_FALSE(log.contains(kKey)) << log.text();
}

// The list matters for snmp, which changes to the environment once it is named; modbus uses the
// environment with or without an entry.
INSTANTIATE_TEST_SUITE_P(Cases, PullAppKeyTest,
                         testing::Values(KeyPassing{"Own", "modbus", {}, true},
                                         KeyPassing{"ThirdParty", "snmp", {}, false},
                                         KeyPassing{"ThirdPartyNamed", "snmp", {"bacnet", "snmp"}, true},
                                         KeyPassing{"OwnWhateverIsNamed", "modbus", {"snmp"}, true}),
                         [](const testing::TestParamInfo<KeyPassing>& info) { return info.param.name; });

TEST(PullAppCommandLine, HoldsTheKeyOnlyWhenItIsNotTakenFromTheEnvironment) {
    Device d;
    d.id = "dev1";
    d.pullAppKey = kKey;
    for (const bool fromEnvironment : {true, false}) {
        const std::vector<std::string> args = PullAppManager::commandLine(d, "modbus", 7, fromEnvironment);
        // Counts the arguments that contain the key, so a key given twice fails just as a missing
        // one does.
        const size_t holding = std::count_if(args.begin(), args.end(), [](const std::string& arg) {
            return arg.find(kKey) != std::string::npos;
        });
        EXPECT_EQ(holding, fromEnvironment ? 0u : 1u);
        // The printable form must hide the key in both cases, as it is the one meant for the log.
        EXPECT_EQ(PullAppManager::maskedCommandLine("/usr/bin/pullapp-modbus", args).find(kKey),
                  std::string::npos);
    }
}

TEST_F(PullAppManagerTest, SecondUpdateWithTheSameDevicesStartsNothing) {
    fake("modbus");
    registry_->addDevice(device("dev1", "modbus"));
    LogCapture log;
    auto pullApps = manager();
    pullApps->update();
    ASSERT_TRUE(waitForRuns("modbus", 1));
    pullApps->update();
    pullApps.reset();
    EXPECT_EQ(runs("modbus").size(), 1u);
    // The one stop comes from destroying the manager. A second update that replaced the running
    // process would have logged another.
    EXPECT_EQ(countOf(log.text(), ": Stopping (killed)"), 1u) << log.text();
    EXPECT_FALSE(log.contains("already started"));
}

TEST_F(PullAppManagerTest, ChangedProtocolStopsTheOldPullappAndStartsTheNewOne) {
    const std::string modbus = fake("modbus");
    fake("snmp");
    registry_->addDevice(device("dev1", "modbus"));
    LogCapture log;
    auto pullApps = manager();
    pullApps->update();
    ASSERT_TRUE(waitForRuns("modbus", 1));

    // No update runs between the reload and the new registration, so the manager meets a single
    // change of protocol for dev1 and not a removal followed by an addition.
    registry_->loadConfig("");
    registry_->addDevice(device("dev1", "snmp"));
    pullApps->update();

    ASSERT_TRUE(waitForRuns("snmp", 1));
    // The first record belongs to the old process, whatever is started later.
    EXPECT_TRUE(FenloTest::WaitUntil([&] { return !processAlive(pidOf(runs("modbus")[0])); }));
    EXPECT_TRUE(log.contains("dev1:" + modbus + ": Stopping (killed)")) << log.text();
    EXPECT_TRUE(pullApps->isProcessRunning("dev1"));
}

TEST_F(PullAppManagerTest, RemovedDeviceHasItsPullappStopped) {
    const std::string modbus = fake("modbus");
    registry_->addDevice(device("dev1", "modbus"));
    LogCapture log;
    auto pullApps = manager();
    pullApps->update();
    ASSERT_TRUE(waitForRuns("modbus", 1));

    registry_->loadConfig("");
    pullApps->update();

    EXPECT_FALSE(pullApps->isProcessRunning("dev1"));
    EXPECT_TRUE(FenloTest::WaitUntil([&] { return !processAlive(pidOf(runs("modbus")[0])); }));
    EXPECT_TRUE(log.contains("dev1:" + modbus + ": Stopping (killed)")) << log.text();
    // An end the manager brought about itself must not be reported as a failure.
    EXPECT_FALSE(log.contains("exited unexpectedly"));
}

TEST_F(PullAppManagerTest, CustomDeviceStartsNothingAndLogsNothing) {
    // With a program of that name on the path, an attempted start would succeed and leave a
    // record, so the empty record at the end is evidence that none was made.
    fake("custom");
    registry_->addDevice(device("dev1", "custom"));
    LogCapture log;
    auto pullApps = manager();
    pullApps->update();
    pullApps.reset();
    // The device's own storage thread may log its start meanwhile; the manager says nothing.
    EXPECT_FALSE(log.contains("pullappmanager.cpp")) << log.text();
    EXPECT_FALSE(log.contains("[   err]")) << log.text();
    EXPECT_TRUE(runs("custom").empty());
}

class PullAppExitTest : public PullAppManagerTest, public testing::WithParamInterface<int> {};

TEST_P(PullAppExitTest, PullappThatExitsByItselfIsLoggedAndStartedAgainAfterTheDelay) {
    // Exit code 0 is tested like 3: a pull application is meant to keep running, so a clean exit
    // is unexpected too.
    const std::string path = fake("modbus", "exit " + std::to_string(GetParam()));
    registry_->addDevice(device("dev1", "modbus"));
    LogCapture log;
    auto pullApps = manager(1);
    pullApps->update();
    ASSERT_TRUE(waitForRuns("modbus", 2));
    pullApps.reset();

    const std::vector<std::string> started = runs("modbus");
    // The scripts take the time after their shell has come up. If the first shell was slower to
    // start than the second, the measured gap falls a little short of the one-second delay, hence
    // 0.9.
    EXPECT_GE(timeOf(started[1]) - timeOf(started[0]), 0.9);
    EXPECT_TRUE(log.contains("Pullapp " + path + " exited unexpectedly (exit code " +
                             std::to_string(GetParam()) + ")"))
        << log.text();
}

INSTANTIATE_TEST_SUITE_P(ExitCodes, PullAppExitTest, testing::Values(0, 3));

TEST_F(PullAppManagerTest, StoppingDuringTheRestartWaitEndsItAtOnce) {
    const std::string path = fake("modbus", "exit 0");
    registry_->addDevice(device("dev1", "modbus"));
    LogCapture log;
    // The time check below tells something only while this delay is longer than the ten seconds
    // allowed there; the one-second default would pass even if the stop sat out the whole wait.
    auto pullApps = manager(PullAppManager::kDefaultRestartDelay);
    pullApps->update();
    ASSERT_TRUE(waitForRuns("modbus", 1));
    // The start record is written before the script exits. Only when the process no longer counts
    // as running is the manager in its restart wait.
    ASSERT_TRUE(FenloTest::WaitUntil([&] { return !pullApps->isProcessRunning("dev1"); }));

    const auto before = std::chrono::steady_clock::now();
    pullApps->StopForDevice("dev1");
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    EXPECT_TRUE(log.contains("dev1:" + path + ": Stopping (was not running)")) << log.text();
}

TEST_F(PullAppManagerTest, PullappOnlyInTheWorkingDirectoryIsFound) {
    // Nothing is put into bin_ here, so the search path offers no fake and the working directory
    // has to supply it.
    const std::string path = fake("modbus", "exec sleep 600", "", &work_);
    registry_->addDevice(device("dev1", "modbus"));
    auto pullApps = manager();
    pullApps->update();
    ASSERT_TRUE(waitForRuns("modbus", 1));
    EXPECT_EQ(readLines(record("pullapp-modbus.args")).at(0), path);
}

TEST_F(PullAppManagerTest, PullappOnTheSearchPathComesBeforeOneInTheWorkingDirectory) {
    const std::string onPath = fake("modbus");
    // Both scripts write to the same record files; the path in the first line of .args tells which
    // of them ran.
    fake("modbus", "exec sleep 600", "", &work_);
    registry_->addDevice(device("dev1", "modbus"));
    auto pullApps = manager();
    pullApps->update();
    ASSERT_TRUE(waitForRuns("modbus", 1));
    EXPECT_EQ(readLines(record("pullapp-modbus.args")).at(0), onPath);
}

struct Refusal {
    std::string name;
    std::string protocol;  // of device dev1; empty: no device
    std::string line;
};

class PullAppRefusalTest : public PullAppManagerTest, public testing::WithParamInterface<Refusal> {};

TEST_P(PullAppRefusalTest, StartForDeviceRefusesWithAnErrorLine) {
    fake("modbus");
    if (!GetParam().protocol.empty()) {
        registry_->addDevice(device("dev1", GetParam().protocol));
    }
    LogCapture log;
    auto pullApps = manager();
    // Called directly because update passes over a custom device in silence, whereas an explicit
    // start has to say why it fails.
    pullApps->StartForDevice("dev1");
    EXPECT_FALSE(pullApps->isProcessRunning("dev1"));
    pullApps.reset();
    EXPECT_TRUE(log.contains("[   err] ")) << log.text();
    EXPECT_TRUE(log.contains(GetParam().line)) << log.text();
    EXPECT_TRUE(runs("modbus").empty());
}

// "nowhere" is a usable name that the search does not find. "x/../../modbus" is turned down as a
// protocol: joined to a directory it would give dir/pullapp-x/../../modbus, which points to
// "modbus" in the parent of the directory searched.
INSTANTIATE_TEST_SUITE_P(
    Cases, PullAppRefusalTest,
    testing::Values(Refusal{"NoDevice", "", "Cannot start for device dev1: device is not registered"},
                    Refusal{"Custom", "custom", "Cannot start for device dev1: custom protocol defined"},
                    Refusal{"NotOnPath", "nowhere", "Could not find pullapp-nowhere in path"},
                    Refusal{"PathInProtocol", "x/../../modbus",
                            "Cannot start for device dev1: invalid protocol"}),
    [](const testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST_F(PullAppManagerTest, SecondStartForTheSameDeviceIsRefused) {
    fake("modbus");
    registry_->addDevice(device("dev1", "modbus"));
    LogCapture log;
    auto pullApps = manager();
    pullApps->StartForDevice("dev1");
    // Follows without waiting for the script, so the refusal has to come from what the manager
    // remembers about the device and not from the script's progress.
    pullApps->StartForDevice("dev1");
    pullApps.reset();
    EXPECT_TRUE(log.contains("Cannot start for device dev1: already started")) << log.text();
}

TEST_F(PullAppManagerTest, RemovedDevicesHaveTheirPullappsStoppedTogether) {
    // Each fake notes when SIGTERM reached it and goes on running, so only the grace ends it.
    fake("modbus", "trap 'date +%s.%N >> \"" + record("terms") + "\"' TERM\nwhile :; do sleep 0.1; done");
    const std::vector<std::string> ids = {"dev1", "dev2", "dev3", "dev4"};
    for (size_t i = 0; i < ids.size(); ++i) {
        DevicePtr d = device(ids[i], "modbus");
        d->ipAddress = "10.0.0." + std::to_string(i + 1);
        registry_->addDevice(d);
    }
    // Long enough to tell the two orders apart: stopping four processes in turn would put 4.5 s
    // between the first and the last SIGTERM. A shell runs its trap only after the current "sleep
    // 0.1", which spreads the times by about a tenth of a second even when the signals leave
    // together.
    const std::chrono::milliseconds grace(1500);
    auto pullApps = manager(1, grace);
    pullApps->update();
    ASSERT_TRUE(waitForRuns("modbus", ids.size()));

    registry_->loadConfig("");
    pullApps->update();

    // Read without polling: update is expected to return only after the processes have ended, so
    // their notes are complete.
    const std::vector<std::string> terms = readLines(record("terms"));
    ASSERT_EQ(terms.size(), ids.size());
    std::vector<double> times;
    for (const std::string& term : terms) {
        times.push_back(std::stod(term));
    }
    // One after another, each SIGTERM would wait for the grace of the one before.
    const auto [first, last] = std::minmax_element(times.begin(), times.end());
    // Half the grace is 0.75 s, well above the spread caused by the traps and well below a single
    // full grace.
    EXPECT_LT(*last - *first, std::chrono::duration<double>(grace).count() / 2);
    for (const std::string& run : runs("modbus")) {
        EXPECT_FALSE(processAlive(pidOf(run)));
    }
    for (const std::string& id : ids) {
        EXPECT_FALSE(pullApps->isProcessRunning(id));
    }
}

TEST_F(PullAppManagerTest, StoppingADeviceWithoutPullappSaysNotYetStarted) {
    LogCapture log;
    auto pullApps = manager();
    pullApps->StopForDevice("dev1");
    EXPECT_TRUE(log.contains("Cannot stop for device dev1: not yet started")) << log.text();
}

TEST_F(PullAppManagerTest, DestructorKillsPullappAndItsHelpersThatIgnoreTerminate) {
    // An ignored signal stays ignored in child processes and across exec, so the sleep in the
    // background disregards SIGTERM like its shell. "wait" keeps the shell alive beside it.
    fake("modbus", "trap '' TERM\nsleep 600 &\necho $! > '" + record("helper") + "'\nwait");
    registry_->addDevice(device("dev1", "modbus"));
    auto pullApps = manager(1, std::chrono::milliseconds(100));
    pullApps->update();
    ASSERT_TRUE(waitForRuns("modbus", 1));
    // The helper's PID is written after the start record, so it needs a wait of its own. Asking
    // for one line also covers the moment when the file exists but is still empty.
    ASSERT_TRUE(FenloTest::WaitUntil([&] { return readLines(record("helper")).size() == 1; }));
    const pid_t pullApp = pidOf(runs("modbus")[0]);
    const pid_t helper = pidOf(readLines(record("helper"))[0]);

    pullApps.reset();

    // The pull application must be gone when the destructor returns. The helper is a child of the
    // script and not of the manager, so its end is polled for.
    EXPECT_FALSE(processAlive(pullApp));
    EXPECT_TRUE(FenloTest::WaitUntil([&] { return !processAlive(helper); }));
}

// The pull application itself ends on SIGTERM or by itself; the helper it started ignores SIGTERM.
struct StubbornHelper {
    const char* name;
    const char* end;  // how the pull application goes on after starting its helper
    bool stop;        // whether the manager stops it
};

class PullAppHelperTest : public PullAppManagerTest, public testing::WithParamInterface<StubbornHelper> {};

TEST_P(PullAppHelperTest, HelperThatIgnoresTerminateEndsWithItsPullapp) {
    // The trap is set inside the parentheses and holds for that subshell alone, so the script
    // itself still ends on SIGTERM. "exec" makes $! the PID of the sleep.
    const std::string path = fake("modbus", std::string("(trap '' TERM; exec sleep 600) &\necho $! > '") +
                                                record("helper") + "'\n" + GetParam().end);
    registry_->addDevice(device("dev1", "modbus"));
    LogCapture log;
    auto pullApps = manager(1, std::chrono::milliseconds(300));
    pullApps->update();
    ASSERT_TRUE(FenloTest::WaitUntil([&] { return readLines(record("helper")).size() == 1; }));
    // Kept from here on, because a restarted script overwrites the record with the PID of its new
    // helper.
    const pid_t helper = pidOf(readLines(record("helper"))[0]);

    if (GetParam().stop) {
        pullApps.reset();
        EXPECT_TRUE(FenloTest::WaitUntil([&] { return !processAlive(helper); }));
    } else {
        // Here nobody asks for a stop: the exit of the pull application alone must lead to the end
        // of its helper, while the manager goes on.
        EXPECT_TRUE(FenloTest::WaitUntil([&] { return !processAlive(helper); }));
        // The restart comes after the line.
        ASSERT_TRUE(waitForRuns("modbus", 2));
        pullApps.reset();
        EXPECT_TRUE(log.contains("Pullapp " + path + " exited unexpectedly (exit code 3)")) << log.text();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PullAppHelperTest,
                         testing::Values(StubbornHelper{"Stopped", "exec sleep 600", true},
                                         StubbornHelper{"ExitedByItself", "exit 3", false}),
                         [](const testing::TestParamInfo<StubbornHelper>& info) { return info.param.name; });

TEST_F(PullAppManagerTest, KilledAgentTakesItsPullappsWithIt) {
    fake("modbus");
    // The child builds its own manager after the fork, so that the pull application is started by
    // the process that is killed later.
    const pid_t agent = ::fork();
    ASSERT_GE(agent, 0);
    if (agent == 0) {
        Fenlo::SetLogOutputMode(2);
        registry_->addDevice(device("dev1", "modbus"));
        PullAppManager pullApps(registry_, "", 1);
        pullApps.update();
        // The child must never return into the test framework, where it would carry on with the
        // test run as a second copy. pause comes back after a handled signal, hence the loop.
        for (;;) {
            ::pause();
        }
    }
    // The result is only stored here and asserted after the kill, because a failing ASSERT returns
    // at once and would leave the child running.
    const bool started = waitForRuns("modbus", 1);
    ::kill(agent, SIGKILL);
    ::waitpid(agent, nullptr, 0);
    ASSERT_TRUE(started);
    const pid_t pullApp = pidOf(runs("modbus")[0]);
    // SIGKILL cannot be caught, so no destructor ran in the child; the pull application has to end
    // without the manager's help.
    EXPECT_TRUE(FenloTest::WaitUntil([&] { return !processAlive(pullApp); }));
}

TEST_F(PullAppManagerTest, OutputIsTracedOnTheDeviceChannelWithTheKeyMasked) {
    // A pull application that takes its key from the command line, and echoes it and its environment.
    const std::string path =
        fake("snmp", "echo \"args: $*\"\necho \"env: $FENLO_DEVICE_KEY\"\nexec sleep 600");
    registry_->addDevice(device("dev1", "snmp"));
    LogCapture log;
    auto pullApps = manager();
    pullApps->update();
    ASSERT_TRUE(waitForRuns("snmp", 1));
    // The output is read apart from the start: on a busy machine it comes a little later.
    EXPECT_TRUE(FenloTest::WaitUntil([&] { return log.contains("[pullapp-snmp:dev1] R env: "); }));
    pullApps.reset();

    EXPECT_TRUE(log.contains("Starting " + path + " pullapp-snmp --device-id=dev1 --device-key=*** "))
        << log.text();
    EXPECT_TRUE(log.contains("[pullapp-snmp:dev1] R args: pullapp-snmp --device-id=dev1 --device-key=***"))
        << log.text();
    EXPECT_TRUE(log.contains("[pullapp-snmp:dev1] R env: ***")) << log.text();
    EXPECT_FALSE(log.contains(kKey)) << log.text();
}

// Whether the stop comes while the output may still be in the pipe, or once the full pieces were
// traced and the rest waits as an unfinished line.
class PullAppPiecesTest : public PullAppManagerTest, public testing::WithParamInterface<bool> {};

TEST_P(PullAppPiecesTest, OutputWithoutLineFeedIsTracedInPiecesOfBoundedLength) {
    // The 20,000 characters are written before the start record and fit into a Linux pipe of the
    // usual 64 KiB, so the script does not block even if nobody reads yet.
    fake("modbus", "exec sleep 600", "head -c 20000 /dev/zero | tr '\\0' x");
    registry_->addDevice(device("dev1", "modbus"));
    LogCapture log;
    auto pullApps = manager();
    pullApps->update();
    ASSERT_TRUE(waitForRuns("modbus", 1));

    const std::string prefix = "[pullapp-modbus:dev1] R ";
    // The traced pieces and their length in all.
    auto traced = [&] {
        std::istringstream lines(log.text());
        std::pair<size_t, size_t> found{0, 0};
        for (std::string line; std::getline(lines, line);) {
            const size_t at = line.find(prefix);
            if (at != std::string::npos) {
                // What follows the prefix is the piece itself; the time and level in front of it
                // do not count towards its length.
                const size_t length = line.size() - at - prefix.size();
                EXPECT_LE(length, 8192u);
                ++found.first;
                found.second += length;
            }
        }
        return found;
    };
    // 16,384 is two full pieces of 8,192. The remaining 3,616 characters have no line feed and are
    // held until the stop.
    if (GetParam()) {
        ASSERT_TRUE(FenloTest::WaitUntil([&] { return traced().second >= 16384; })) << log.text();
    }
    pullApps.reset();

    // 8,192 + 8,192 + 3,616 = 20,000: three pieces whichever way the stop falls, so stopping must
    // read the pipe to its end and trace the unfinished rest.
    EXPECT_EQ(traced(), std::make_pair(size_t(3), size_t(20000)));
    EXPECT_TRUE(log.contains("output line longer than 8192 bytes")) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Stops, PullAppPiecesTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "AfterTheFullPieces" : "AtOnce";
                         });

// What a pull application reports as a problem reaches the operator at its own level, not as a
// debug trace only; the rest of its output stays traced.
TEST_F(PullAppManagerTest, ProblemsAPullAppReportsKeepTheirLevel) {
    // Written before the start is recorded, so that they are in the pipe when the stop comes.
    fake("modbus", "exec sleep 600",
         "echo '[   err] cannot reach 10.0.0.9:502'\n"
         "echo '[warning] slow answer'\n"
         "echo '[  info] polling'");
    registry_->addDevice(device("dev1", "modbus"));
    LogCapture log;
    auto pullApps = manager();
    pullApps->update();
    ASSERT_TRUE(waitForRuns("modbus", 1));
    // The lines may still be unread at this point, so the stop has to deliver them at their levels
    // too.
    pullApps.reset();

    const std::string text = log.text();
    EXPECT_NE(text.find("[   err] "), std::string::npos) << text;
    EXPECT_NE(text.find("pullapp-modbus:dev1: cannot reach 10.0.0.9:502"), std::string::npos) << text;
    EXPECT_NE(text.find("[warning] "), std::string::npos) << text;
    EXPECT_NE(text.find("pullapp-modbus:dev1: slow answer"), std::string::npos) << text;
    // An informational line is traced unchanged, with its own level mark still in the text.
    EXPECT_NE(text.find("[pullapp-modbus:dev1] R [  info] polling"), std::string::npos) << text;
    // The error is logged at its level in place of the trace, not in addition to it.
    EXPECT_EQ(text.find("R [   err]"), std::string::npos) << text;
}

}  // namespace
