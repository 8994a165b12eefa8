"""The agent program's command line and its daemon lifecycle."""

import os
import re
import signal
import stat
import subprocess

import pytest

import harness
from conftest import run
from console import Console

HELP = """Usage: {0} [options]

Run {0} --daemon to start the Fenlo.
ARGUMENTS:
  --daemon       Starts the libFenlo daemon
  --version      Show libFenlo's version
  --device-id    Shows the ID of the device as reported to the Cirrane
  --log-stdout   Set logger debug output to console
  --log-file     Set logger output to file
  --log-syslog   Set logger output to syslog
  --log-level=6  Set log level (high is more [0-9])
  --help         Display this help and exit

"""

# Lines to a terminal or a file start with the local time, ISO 8601 with milliseconds.
STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4} "

VERSION = re.compile(r"^.+ Fenlo for Linux/1\.0\.4 \(libfenlo/0\.8\.0; OpenSSL/[0-9.]+(; OpenVPN/[^;]+)?(; stunnel/[^;]+)?"
                     r"; liblodrin/0\.4\.0\)$")


def test_help_is_printed_first_and_ends_the_scan(fenlo):
    result = run([fenlo, "--help", "--bogus"])
    assert result.returncode == 0
    assert result.stdout.startswith(HELP.format(fenlo))
    rest = result.stdout[len(HELP.format(fenlo)):].splitlines()
    assert len(rest) == 13 and rest[3] == "", rest
    # Below the fixed lines: where the agent keeps its state, and how to move it.
    assert rest[4:] == ["DATA DIRECTORY:",
                        "  $FENLO_DATA_DIR when set, else $STATE_DIRECTORY (set by systemd), else /var/lib/vorn/fenlo.",
                        "  It holds fenlo.conf, the agent's keys and registration, and Logs/ with --log-file.",
                        "MORE ARGUMENTS:",
                        "  --log-plain    Log lines without the time stamp that lines to a terminal or a file",
                        "                 start with (the journal and syslog stamp lines themselves)",
                        "  --set KEY=VALUE...",
                        "                 Set keys in the data directory's fenlo.conf (the agent stopped), keeping",
                        "                 its comments and other keys; the values are never printed"], rest
    assert result.stderr == ""


def test_version_names_the_machine_and_the_libraries(fenlo):
    result = run([fenlo, "--device-id", "--version"])
    assert result.returncode == 0
    assert VERSION.match(result.stdout.rstrip("\n")), result.stdout


def test_device_id_is_the_first_adapters_mac(netns, fenlo):
    result = netns.run([fenlo, "--device-id"], capture_output=True, text=True)
    assert (result.returncode, result.stdout) == (0, harness.DEVICE_ID + "\n")


def test_no_arguments_do_nothing(fenlo):
    result = run([fenlo])
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


@pytest.mark.parametrize("argument, message", [
    ("--log-level=x", "Invalid argument: --log-level=x"),
    ("--log-level=7x", "Invalid argument: --log-level=7x"),
    ("--log-level=40000", "Invalid argument: --log-level=40000"),
    ("--bogus", "Unrecognized argument: --bogus"),
    ("--daemon=1", "Unrecognized argument: --daemon=1"),
])
def test_bad_arguments_are_refused(fenlo, argument, message):
    result = run([fenlo, "--version", argument])
    assert (result.returncode, result.stdout, result.stderr) == (1, "", message + "\n")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_daemon_runs_until_a_termination_signal(start_agent, sig):
    agent = start_agent()
    agent.wait_for_line("^" + STAMP + r"\[  info\] +[0-9a-f]+ Starting .+ Fenlo for Linux/1\.0\.4 \(libfenlo/0\.8\.0")
    agent.wait_for_line("^" + STAMP + r"\[  info\] +[0-9a-f]+ Running on device 00:1A:2B:3C:4D:5E$")
    assert agent.popen.poll() is None
    assert agent.stop(sig) == 0
    lines = agent.output().splitlines()
    assert re.match(STAMP + r"\[  info\] +[0-9a-f]+ Fenlo exit$", lines[-2]), lines[-2:]
    assert lines[-1].endswith(":RunDaemon: Finished thread")


def test_daemon_refuses_to_run_without_a_device_id(bare_netns, start_agent):
    agent = start_agent(ns=bare_netns, wait=False)
    assert agent.popen.wait(15) == 1
    assert agent.lines == [agent.lines[0]]
    assert re.match(STAMP + r"\[   err\] +[0-9a-f]+ Device ID must be set before running daemon$", agent.lines[0])


def test_daemon_prepares_an_owner_only_data_directory(start_agent, tmp_path):
    agent = start_agent()
    assert stat.S_IMODE(os.stat(agent.data_dir).st_mode) == 0o700
    conf = os.path.join(agent.data_dir, "fenlo.conf")
    assert stat.S_IMODE(os.stat(conf).st_mode) == 0o600
    assert agent.stop() == 0


def test_log_file_goes_to_the_data_directorys_logs_folder(start_agent):
    agent = start_agent(args=["--log-file", "--log-level=6"], wait=False)
    log = os.path.join(agent.data_dir, "Logs", "fenlo.log")
    harness.wait_until(lambda: os.path.exists(log) and "Running on device" in open(log).read())
    assert agent.stop() == 0
    text = open(log).read()
    assert "Fenlo exit" in text
    assert "[ debug]" not in text
    assert agent.output() == ""


def test_an_existing_data_directory_keeps_its_mode_and_is_refused_when_open(netns, tmp_path):
    data = tmp_path / "shared"
    data.mkdir(mode=0o755)
    os.chmod(data, 0o755)
    agent = harness.Agent(netns, str(data))
    assert agent.popen.wait(15) == 1
    assert str(data) in agent.output() and "open to other users" in agent.output()
    assert stat.S_IMODE(os.stat(data).st_mode) == 0o755
    assert not os.path.exists(data / "fenlo.conf")


def test_a_second_agent_on_the_same_data_directory_exits_naming_the_holder(start_agent, netns):
    first = start_agent()
    second = harness.Agent(netns, first.data_dir)
    assert second.popen.wait(15) == 1
    assert (f"Another agent (PID " in second.output()
            and f"is already running on the data directory {first.data_dir}" in second.output())
    assert first.popen.poll() is None
    assert first.stop() == 0
    # The lock goes with the process: the next agent starts.
    third = harness.Agent(netns, first.data_dir).wait_started()
    assert third.stop() == 0


def test_a_second_agent_whose_console_port_is_taken_says_so_and_runs_on(start_agent, netns):
    first = start_agent()
    first.wait_for_line(r"TCP interface listening on 127\.0\.0\.1:9240")
    second = start_agent()
    second.wait_for_line(r"\[   err\] +\w+ Console port 127\.0\.0\.1:9240 is not available \(is another agent "
                         r"running\?\); running without the console, trying again every 10 s$")
    assert second.popen.poll() is None
    assert Console(netns).greeting()[1] == "103 Type HELP for help"
    assert second.stop() == 0
    assert first.stop() == 0


def test_lines_to_a_terminal_or_a_file_carry_a_time_stamp_unless_plain(start_agent):
    stamped = start_agent()
    assert stamped.stop() == 0
    lines = stamped.output().splitlines()
    assert lines and all(re.match(STAMP + r"\[[ a-z]{6,7}\] +[0-9a-f]+ ", line) for line in lines), lines[:5]

    plain = start_agent(args=["--log-plain"])
    assert plain.stop() == 0
    lines = plain.output().splitlines()
    assert lines and all(re.match(r"\[[ a-z]{6,7}\] +[0-9a-f]+ ", line) for line in lines), lines[:5]

    to_file = start_agent(args=["--log-file"], wait=False)
    log = os.path.join(to_file.data_dir, "Logs", "fenlo.log")
    harness.wait_until(lambda: os.path.exists(log) and "Running on device" in open(log).read())
    assert to_file.stop() == 0
    lines = open(log).read().splitlines()
    assert lines and all(re.match(STAMP + r"\[[ a-z]{6,7}\] ", line) for line in lines), lines[:5]


def test_sighup_is_logged_and_the_agent_runs_on(start_agent):
    agent = start_agent()
    agent.popen.send_signal(signal.SIGHUP)
    agent.wait_for_line(r"SIGHUP")
    assert agent.popen.poll() is None
    assert agent.stop() == 0


def test_an_operator_pins_the_device_id_and_a_changed_id_is_reported(bare_netns, start_agent):
    pinned = start_agent(ns=bare_netns, config={"cirrane.fenlo.host.device_id": "02:00:00:00:00:01"})
    pinned.wait_for_line(r"\[  info\] +\w+ Running on device 02:00:00:00:00:01$")
    assert pinned.stop() == 0

    moved = start_agent(config={"cirrane.agentapi.agent_public_id": "AGENT1",
                                "cirrane.agentapi.registered_device_id": "02:00:00:00:00:01"})
    moved.wait_for_line(r"\[notice\] +\w+ This agent registered as device 02:00:00:00:00:01 but the device ID is "
                        r"now 00:1A:2B:3C:4D:5E; set cirrane\.fenlo\.host\.device_id=02:00:00:00:00:01 ")
    assert moved.stop() == 0


JOURNAL = ["sh", "-c", 'JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) exec "$0" "$@"']


def test_lines_carry_their_priority_when_standard_output_is_the_journal(start_agent):
    agent = start_agent(prefix=JOURNAL, wait=False)
    agent.wait_for_line(r"^<6>\[  info\] +\w+ Running on device ")
    assert agent.stop() == 0
    lines = agent.output().splitlines()
    assert lines and all(re.match(r"^<[0-7]>\[", line) for line in lines), lines[:5]
    assert any(line.startswith("<7>[ debug]") for line in lines)


@pytest.mark.skipif(os.path.exists("/dev/log"), reason="a system logger owns /dev/log here")
def test_log_syslog_sends_every_line_to_the_system_logger(start_agent):
    import socket
    receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    receiver.bind("/dev/log")
    receiver.settimeout(10)
    try:
        agent = start_agent(args=["--log-syslog", "--log-level=6"], wait=False)
        messages = []
        while not any("Running on device" in m for m in messages):
            messages.append(receiver.recv(65536).decode())
        assert agent.stop() == 0
        assert agent.output() == ""
        running = next(m for m in messages if "Running on device" in m)
        assert re.match(r"^<30>.*fenlo\[\d+\]: \[  info\] +\w+ Running on device 00:1A:2B:3C:4D:5E$", running), running
    finally:
        receiver.close()
        os.unlink("/dev/log")
