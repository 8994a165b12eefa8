"""The demo pull application tools/pullapp-signal against a fake push interface."""

import importlib.machinery
import importlib.util
import json
import os
import re
import socket
import subprocess
import time

import pytest

REPO = os.path.join(os.path.dirname(__file__), "..", "..")
PULLAPP = os.path.join(REPO, "tools", "pullapp-signal", "pullapp-signal")
KEY = "Zq7PullKey42"
TIMEOUT = 10


def load_module():
    loader = importlib.machinery.SourceFileLoader("pullapp_signal", PULLAPP)
    spec = importlib.util.spec_from_loader("pullapp_signal", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


signal_app = load_module()


def description(tags, **extra):
    return {"id": "dev1", "ipAddress": "10.0.0.1", "port": 502, "tags": tags, **extra}


def tag(id, type, **extra):
    return {"id": id, "address": f"a{id}", "type": type, "realTimeInterval": 5, "interval": 5,
            "stableValue": False, **extra}


ALL_TYPES = [
    tag(1, "float", width=64),
    tag(2, "int", signed=True, width=8),
    tag(3, "int", signed=False, width=16),
    tag(4, "bool"),
    tag(5, "str", maxStringLength=4),
]


class Client:
    """The agent's end of one pull-application connection."""

    def __init__(self, conn):
        self.conn = conn
        self.conn.settimeout(TIMEOUT)
        self.buffer = b""

    def send(self, line):
        self.conn.sendall(line.encode() + b"\n")

    def line(self):
        while b"\n" not in self.buffer:
            data = self.conn.recv(4096)
            if not data:
                raise EOFError("pull application closed the connection")
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode().rstrip("\r")

    def values(self, count):
        """The next `count` value lines as (id, text) pairs; fails on anything else."""
        out = []
        for _ in range(count):
            line = self.line()
            match = re.fullmatch(r"(\d+)=(.*)", line)
            assert match, line
            out.append((int(match.group(1)), match.group(2)))
        return out

    def select(self, desc):
        """Greets, expects the DEVC line, accepts it and answers INFO with `desc`."""
        self.send("HELO 1.0.4")
        assert self.line() == f"DEVC dev1 {KEY}"
        self.send("DEVC OK")
        assert self.line() == "INFO"
        self.send("INFO " + json.dumps(desc, separators=(",", ":")))


@pytest.fixture
def listener():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    server.settimeout(TIMEOUT)
    yield server
    server.close()


@pytest.fixture
def start_pullapp():
    """Starts pullapp-signal as the agent does; every one started is ended with the test."""
    processes = []

    def start(port, log_level=7):
        process = subprocess.Popen(
            [PULLAPP, "pullapp-signal", "--device-id=dev1", f"--device-key={KEY}",
             "--steward-host=127.0.0.1", f"--steward-port={port}", f"--log-level={log_level}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        processes.append(process)
        return process

    yield start
    for process in processes:
        if process.poll() is None:
            process.kill()
        process.communicate(timeout=TIMEOUT)


@pytest.fixture
def client(listener, start_pullapp):
    process = start_pullapp(listener.getsockname()[1])
    conn, _ = listener.accept()
    c = Client(conn)
    c.process = process
    yield c
    conn.close()


def test_selects_its_device_with_its_key_and_asks_for_the_description(client):
    client.send("HELO 1.0.4")
    client.send("RTCH 1")
    assert client.line() == f"DEVC dev1 {KEY}"
    client.send("DEVC OK")
    assert client.line() == "INFO"


def test_pushes_one_typed_value_per_variable_every_pull_delay(client):
    client.select(description(ALL_TYPES, pullDelay=20))
    first, second = dict(client.values(5)), dict(client.values(5))
    assert sorted(first) == [1, 2, 3, 4, 5]

    assert -100.0 <= float(first[1]) <= 100.0
    assert int(second[2]) == int(first[2]) + 1 and -128 <= int(first[2]) <= 127
    assert int(second[3]) == int(first[3]) + 1 and int(first[3]) >= 0
    assert {first[4], second[4]} == {"t", "f"}
    length, _, text = first[5].partition(",")
    assert int(length) == len(text) and 0 < len(text) <= 4


def test_reads_the_description_again_after_a_configuration_change(client):
    client.select(description(ALL_TYPES, pullDelay=20))
    client.values(5)
    client.send("IFCH")
    # Values already on their way may come first.
    while (line := client.line()) != "INFO":
        assert re.fullmatch(r"[1-5]=.*", line), line
    client.send("INFO " + json.dumps(description([tag(9, "bool")], pullDelay=20)))

    while (line := client.line()).split("=")[0] != "9":
        assert re.fullmatch(r"[1-5]=.*", line), line
    assert {i for i, _ in client.values(4)} == {9}


def test_ends_with_exit_code_zero_when_the_agent_closes_the_connection(client):
    client.select(description(ALL_TYPES, pullDelay=20))
    client.values(5)
    client.conn.close()
    assert client.process.wait(timeout=TIMEOUT) == 0


def test_ends_with_an_error_when_the_agent_refuses_its_key(client):
    client.send("HELO 1.0.4")
    assert client.line().startswith("DEVC ")
    client.send("EROR Invalid argument: devicekey does not match")
    assert client.process.wait(timeout=TIMEOUT) != 0


def test_connects_once_the_agent_listens(start_pullapp):
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    process = start_pullapp(port)
    time.sleep(0.5)
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(1)
    server.settimeout(TIMEOUT)
    try:
        conn, _ = server.accept()
        c = Client(conn)
        c.send("HELO 1.0.4")
        assert c.line() == f"DEVC dev1 {KEY}"
        conn.close()
        assert process.wait(timeout=TIMEOUT) == 0
    finally:
        server.close()


def test_never_writes_its_key_to_its_output(client):
    client.select(description(ALL_TYPES, pullDelay=20))
    client.values(10)
    client.conn.close()
    output, _ = client.process.communicate(timeout=TIMEOUT)
    assert "Selected device dev1" in output
    assert KEY not in output


@pytest.mark.parametrize("signed,width,step,expected", [
    (True, 8, 127, "127"),
    (True, 8, 128, "-128"),
    (False, 8, 255, "255"),
    (False, 8, 256, "0"),
    (True, 64, 2**63, str(-2**63)),
])
def test_integer_counter_wraps_within_its_type(signed, width, step, expected):
    signals = signal_app.Signals(description([tag(1, "int", signed=signed, width=width)]))
    signals.step = step
    assert signals.value(signals.tags[0], 0.0) == expected


def test_period_option_sets_the_sine_period():
    signals = signal_app.Signals(description([tag(1, "float")], protocolOptions={"period": "4"}))
    values = [float(signals.value(signals.tags[0], t)) for t in (0.0, 1.0, 2.0, 4.0)]
    assert values[0] == pytest.approx(values[3], abs=1e-5)
    assert values[0] == pytest.approx(-values[2], abs=1e-5)
    assert values[1] != pytest.approx(values[0], abs=1e-3)


def test_pull_delay_defaults_to_one_second():
    assert signal_app.Signals(description([])).pull_delay == 1.0
    assert signal_app.Signals(description([], pullDelay=250)).pull_delay == 0.25
