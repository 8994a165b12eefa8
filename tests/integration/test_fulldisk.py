"""A full data directory: the registered agent keeps its broker connections across broker restarts,
because files that did not change are not rewritten, and says a file it cannot write once."""

import os
import re
import signal
import subprocess

import pytest

import harness
from test_commandchannel import broker, sim  # noqa: F401  (fixtures)
from test_logging import CONNECTED, Setup, device, document, logging_broker, pullapp_pids  # noqa: F401


@pytest.fixture
def small_data_dir(tmp_path):
    """The first agent's data directory on a tmpfs of 1 MiB; requested before `start_agent`, so the
    agent is stopped before the file system goes."""
    path = tmp_path / "data0"
    path.mkdir(mode=0o700)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", str(path)], check=True)
    yield str(path)
    subprocess.run(["umount", str(path)], check=False)


def fill(directory):
    subprocess.run(["dd", "if=/dev/zero", "of=" + os.path.join(directory, "filler"), "bs=4k"],
                   capture_output=True, check=False)
    assert os.statvfs(directory).f_bavail == 0


def err_lines(agent, pattern):
    return [line for line in agent.output().split("\n") if re.search(r"\[   err\] +\w+ " + pattern, line)]


def test_a_full_data_directory_keeps_the_agent_on_its_brokers_and_is_said_once_per_file(
        small_data_dir, start_agent, netns, sim, broker, logging_broker):  # noqa: F811
    setup = Setup(start_agent, netns, sim, broker, logging_broker)
    agent = setup.agent
    try:
        assert agent.data_dir == small_data_dir
        setup.send(document(device()))
        agent.wait_for_line(CONNECTED, timeout=30)
        harness.wait_until(lambda: len(pullapp_pids(agent)) == 1, 20)
        fill(small_data_dir)

        broker.stop()
        logging_broker.stop()
        harness.wait_until(lambda: "Unexpected disconnect from command server" in agent.output(), 30)
        harness.wait_until(lambda: "Unable to connect to mqtts://" in agent.output(), 30)
        broker.restart()
        logging_broker.restart()
        # Each reconnection downloads the brokers' data again and finds their certificates unchanged.
        harness.wait_until(lambda: agent.output().count("Connected to command server at") >= 2, 60)
        harness.wait_until(lambda: len(re.findall(CONNECTED, agent.output(), re.M)) >= 2, 60)
        agent.wait_for_line(r"Successfull subscribe to execute-command channel$")

        # A restarted pull application changes the record of started processes, which cannot be
        # written now: said once, however often it happens.
        for _ in range(2):
            [pid] = pullapp_pids(agent)
            os.kill(pid, signal.SIGKILL)
            harness.wait_until(lambda: len(pullapp_pids(agent)) == 1 and pullapp_pids(agent) != [pid], 20)
        harness.wait_until(lambda: err_lines(agent, r"Could not write .*fenlo\.processes"), 10)
    finally:
        setup.close()
    agent.stop()
    assert len(err_lines(agent, r"Could not write .*fenlo\.processes")) == 1, agent.output()
    for name in ("fenlo.ccl", "fenlo.ttr", "fenlo.ca"):
        assert not err_lines(agent, r".*" + re.escape(name)), agent.output()
