"""scripts/run as a first-time user meets it: one run at a time, and a stop that leaves nothing behind."""

import os
import re
import signal
import subprocess
import time

import pytest

import harness

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
RUN = os.path.join(ROOT, "scripts", "run")


def start_run(netns, run_dir):
    env = dict(os.environ, FENLO_RUN_DIR=str(run_dir), FENLO_RUN_BUILD="0",
               FENLO_BUILD_DIR=os.path.abspath(harness.build_dir()))
    env.pop("FENLO_DATA_DIR", None)
    return harness.Process(netns.popen([RUN, "--delay=command_retry=2"], stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT, text=True, env=env, cwd="/"))


def namespace_pids(netns):
    result = subprocess.run(["ip", "netns", "pids", netns.name], capture_output=True, text=True)
    return set(result.stdout.split())


def snapshot(run_dir):
    """Size and modification time of every file the brokers and the simulator keep."""
    files = {}
    for folder, _, names in os.walk(run_dir):
        for name in names:
            if name not in ("run.lock", "run.pid"):
                path = os.path.join(folder, name)
                info = os.stat(path)
                files[path] = (info.st_size, info.st_mtime_ns)
    return files


@pytest.mark.slow
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGKILL])
def test_a_second_run_refuses_and_a_stop_leaves_nothing_running(netns, tmp_path, sig):
    run_dir = tmp_path / "run"
    first = start_run(netns, run_dir)
    try:
        # The agent starts only once the simulator and both brokers listen.
        first.wait_for_line(r"Push interface listening on ", timeout=60)
        registered = netns.run([harness.binary("fenloctl"), "--register", "0000-0000-0000-0000-0000", "--wait"],
                               capture_output=True, text=True, timeout=60)
        assert registered.returncode == 0, registered.stderr + first.output()
        first.wait_for_line(r"Connected to command server at ", timeout=30)
        # The journey's demo device: the logging broker, a pull application and its push connection.
        public_id = first.wait_for_line(r"Registered to Cirrane with public ID ").split("public ID ")[1].split()[0]
        sent = netns.run(["/usr/bin/python3", os.path.join(ROOT, "tools", "platformcmd", "platformcmd.py"),
                          "logging-config", public_id, os.path.join(ROOT, "tools", "pullapp-signal", "example.json")],
                         capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, FENLO_RUN_DIR=str(run_dir)))
        assert sent.returncode == 0, sent.stderr
        first.wait_for_line(r"Connected to logging server at ", timeout=30)
        first.wait_for_line(r"pullapp-signal", timeout=30)

        # What an operator checks first, all of it well.
        def status():
            done = netns.run([harness.binary("fenloctl"), "--status"], capture_output=True, text=True, timeout=30)
            return done.stdout.splitlines()
        harness.wait_until(lambda: "pull applications running 1/1" in status()[3], timeout=30)
        lines = status()
        assert lines[0].startswith(f"Registration:    registered, public ID {public_id}, company "), lines
        assert lines[1] == "Platform:        answering", lines
        assert re.fullmatch(r"Command channel: connected to 127\.0\.0\.1:8883 .*\(since .+\)", lines[2]), lines
        assert re.fullmatch(r"Logging broker:  connected to .*127\.0\.0\.1:8884.* \(since .+\); configuration "
                            r"example-1, 1 devices, pull applications running 1/1(; last minute \d+ values accepted, "
                            r"\d+ delivered)?; backlog \d+ points", lines[3]), lines
        assert lines[5] == f"Data directory:  {run_dir / 'data'}", lines
        started = namespace_pids(netns)
        assert len(started) >= 4, first.output()
        before = snapshot(run_dir)

        second = start_run(netns, run_dir)
        assert second.popen.wait(10) == 1
        second.stop()
        assert f"scripts/run is already running on {run_dir} (PID {first.popen.pid})" in second.output()
        assert "Push interface" not in second.output()

        time.sleep(0.5)
        assert first.popen.poll() is None
        assert snapshot(run_dir) == before
        assert started <= namespace_pids(netns)
        # The first run's agent is still authorised on its broker and online.
        assert not first.has_line(r"Unable to connect|Unexpected disconnect|not authori[sz]ed")

        first.popen.send_signal(sig)
        first.popen.wait(30)
        harness.wait_until(lambda: not namespace_pids(netns), timeout=30)
        if sig != signal.SIGKILL:
            # The agent left before its brokers went away.
            assert "Fenlo exit" in first.output()
            assert "Unexpected disconnect" not in first.output()
            assert "Unable to connect" not in first.output()
            assert not (run_dir / "run.pid").exists()

        # The lock went with the first run: the next one starts.
        third = start_run(netns, run_dir)
        third.wait_for_line(r"Push interface listening on ", timeout=60)
        third.popen.send_signal(signal.SIGINT)
        assert third.popen.wait(30) == 130
        harness.wait_until(lambda: not namespace_pids(netns), timeout=30)
    finally:
        for pid in namespace_pids(netns):
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass
