"""tools/platformcmd as a person uses it: one clear line for ordinary mistakes, a local check of a
logging configuration with the agent's own rules, and readable logging lines."""

import importlib.util
import json
import os
import subprocess
import time

import pytest

import harness
from broker import PYTHON, TOOL
from platformsim import platform_sim  # noqa: F401  (fixture)

EXAMPLE = os.path.abspath(os.path.join(os.path.dirname(TOOL), "..", "pullapp-signal", "example.json"))


def tool_module():
    spec = importlib.util.spec_from_file_location("platformcmd", TOOL)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def run_tool(args, netns=None, cwd="/", env=None):
    environment = dict(os.environ, FENLO_BUILD_DIR=os.path.abspath(harness.build_dir()))
    environment.update(env or {})
    argv = [PYTHON, TOOL] + [str(a) for a in args]
    runner = netns.run if netns else subprocess.run
    return runner(argv, capture_output=True, text=True, timeout=30, cwd=cwd, env=environment)


def one_line_failure(result):
    assert result.returncode == 1, result
    assert "Traceback" not in result.stderr, result.stderr
    lines = result.stderr.splitlines()
    assert lines and lines[-1].startswith("platformcmd: "), result.stderr
    return lines[-1]


def test_without_the_simulators_state_it_says_what_to_start(tmp_path):
    line = one_line_failure(run_tool(["--state-dir", tmp_path / "none", "watch"]))
    assert line == (f"platformcmd: no broker data in {tmp_path / 'none' / 'broker'}: start scripts/run first, "
                    "or name the simulator's state with --state-dir")


def test_run_outside_the_repository_it_finds_the_run_directory(tmp_path):
    line = one_line_failure(run_tool(["watch"], cwd=str(tmp_path), env={"FENLO_RUN_DIR": str(tmp_path / "run")}))
    assert f"no broker data in {tmp_path / 'run' / 'platformsim' / 'broker'}" in line
    # Without the variable: the repository's run directory, not one below the working directory.
    line = one_line_failure(run_tool(["watch"], cwd=str(tmp_path), env={"FENLO_RUN_DIR": ""}))
    assert str(tmp_path) not in line


def test_a_broker_that_is_down_is_named(netns, platform_sim):
    line = one_line_failure(run_tool(["--state-dir", platform_sim.state_dir, "watch"], netns))
    assert line == "platformcmd: cannot connect to the broker at 127.0.0.1:8883: Connection refused " \
                   "(is scripts/run running?)"


def test_a_configuration_that_is_not_json_is_not_sent(netns, platform_sim, tmp_path):
    bad = tmp_path / "bad.json"
    bad.write_text('{"config": "x", "devices": [')
    line = one_line_failure(run_tool(["--state-dir", platform_sim.state_dir, "logging-config", "AGENT", bad],
                                     netns))
    assert line.startswith(f"platformcmd: {bad} is not valid JSON: "), line


def test_check_accepts_the_demo_configuration_with_the_agents_rules():
    result = run_tool(["logging-config", "--check", EXAMPLE])
    assert result.returncode == 0, result
    assert result.stdout.splitlines() == [f"{EXAMPLE}: configuration example-1, 1 devices",
                                          "  demo (signal)", f"{EXAMPLE}: accepted"]


PARTLY_BAD = json.dumps({"config": "c-1", "devices": [
    {"id": "bad", "protocol": "x", "ipAddress": "1.2.3.4", "port": 0,
     "variables": [{"id": 1, "address": "a", "typeDesc": "int8"}]},
    {"id": "good", "protocol": "custom", "key": "secret",
     "variables": [{"id": 1, "address": "a", "typeDesc": "int8"}]}]})


def test_check_reports_what_the_agent_would_refuse_in_its_words(tmp_path):
    path = tmp_path / "partly.json"
    path.write_text(PARTLY_BAD)
    result = run_tool(["logging-config", "--check", path])
    assert result.returncode == 1, result
    lines = result.stdout.splitlines()
    assert lines[0].startswith(f"{path}: Partially invalid steward configuration: devices[0] does not have a "
                               "valid port: "), lines
    assert lines[1:] == [f"{path}: configuration c-1, 1 devices", "  good (custom)", f"{path}: partly refused"]

    broken = tmp_path / "broken.json"
    broken.write_text('{"devices": []}')
    result = run_tool(["logging-config", "--check", broken])
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        f"{broken}: Could not parse steward configuration: missing config: {{\"devices\": []}}",
        f"{broken}: refused, nothing would be logged"]


def test_a_configuration_the_agent_would_refuse_is_not_sent_unless_forced(netns, platform_sim, tmp_path):
    path = tmp_path / "partly.json"
    path.write_text(PARTLY_BAD)
    result = run_tool(["--state-dir", platform_sim.state_dir, "logging-config", "AGENT", path], netns)
    line = one_line_failure(result)
    assert line == f"platformcmd: {path} not sent: the agent would refuse parts of it (--force sends it anyway)"
    assert "does not have a valid port" in result.stderr


@pytest.mark.parametrize("topic, payload, lines", [
    ("lodrin/A/data/ht/demo", {"sentTime": 2, "points": [{"time": 1500, "tags": [1, 2], "uint32": [7, 8]}]},
     ["{t1500} demo historical 1=7 2=8"]),
    ("lodrin/A/data/rt/demo", {"sentTime": 2, "points": [{"time": 1500, "tags": [3, 4, 7], "int16": [12, -4],
                                                          "bool": [True]}]},
     ['{t1500} demo real-time tags [3, 4, 7] int16 [12, -4] bool [true]']),
    ("lodrin/A/data/al/demo", {"sentTime": 2, "alarms": [{"alarm": "count-high", "time": 1500, "type": "occ",
                                                          "occurrence": "x1"}]},
     ["{t1500} demo alarm count-high occ x1"]),
])
def test_logging_watch_lines_show_time_device_and_tag_values(topic, payload, lines):
    module = tool_module()
    expected = [line.replace("{t1500}", module.local_time(1500)) for line in lines]
    assert module.readable(topic, json.dumps(payload).encode()) == expected
    assert module.local_time(1500) == time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(1)) + ".500"
