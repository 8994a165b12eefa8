"""The push interface of the real agent (port 9230, in a namespace) under outside input: a custom
device configured in fenlo.conf, clients that get things wrong, flood, never read or come in hundreds."""

import json
import socket
import time

import pytest

import harness

KEY = "custom-key-1"
CONFIG = json.dumps({"config": "push-1", "devices": [
    {"id": "c1", "protocol": "custom", "key": KEY,
     "variables": [{"id": 1, "address": "level", "typeDesc": "int32"},
                   {"id": 2, "address": "name", "typeDesc": "str", "maxStringLength": 8}]}]},
    separators=(",", ":"))


@pytest.fixture
def agent(start_agent):
    a = start_agent(config={"cirrane.dunmere.steward.config": CONFIG})
    a.wait_for_line(r"Push interface listening on 0\.0\.0\.0:9230$")
    return a


class Client:
    def __init__(self, netns, timeout=10.0):
        self.sock = netns.connect(9230, timeout=timeout)
        self.sock.settimeout(timeout)
        self.buffer = b""

    def send(self, text):
        self.sock.sendall(text.encode() if isinstance(text, str) else text)

    def line(self):
        while b"\n" not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("closed: " + repr(self.buffer))
            self.buffer += data
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line.decode()

    def ask(self, text):
        self.send(text + "\n")
        return self.line()

    def close(self):
        self.sock.close()


def selected(netns):
    c = Client(netns)
    assert c.line().startswith("HELO ")
    assert c.ask(f"DEVC c1 {KEY}") == "DEVC OK"
    return c


@pytest.mark.parametrize("line, reply", [
    ("DEVC", "EROR Missing argument: deviceip"),
    ("DEVC c1", "EROR Missing argument: devicekey"),
    ("DEVC nosuch " + KEY, "EROR Invalid argument: deviceip not found"),
    ("DEVC c1 wrong-key", "EROR Invalid argument: devicekey does not match"),
    ("INFO", "EROR No device selected"),
    ("1=5", "EROR No device selected"),
])
def test_clients_without_a_device_get_their_error(agent, line, reply):
    c = Client(agent.netns)
    c.line()
    assert c.ask(line) == reply
    c.close()


def test_bad_lines_of_a_selected_device_get_their_error_and_the_connection_stays(agent):
    c = selected(agent.netns)
    assert c.ask("1") == "EROR Invalid format for data push"
    assert c.ask("1x=5") == "EROR Invalid format for data push by ID"
    assert c.ask("9=5") == "TGNF Invalid address or ID for data push"
    assert c.ask("1=abc") == "INVL Invalid value for tag #1 @level"
    assert c.ask("@name=10,overlong!!") == "INVL Value too long for tag #2 @name"
    assert json.loads(c.ask("INFO")[5:])["id"] == "c1"
    c.close()


def test_an_oversized_line_closes_only_its_connection(agent):
    bad, good = selected(agent.netns), selected(agent.netns)
    try:
        bad.send(b"1=" + b"7" * (1 << 20))
    except (BrokenPipeError, ConnectionResetError):
        pass  # the agent may close before the whole line went out
    with pytest.raises((EOFError, ConnectionResetError)):
        bad.line()
    agent.wait_for_line(r"Push interface client 127\.0\.0\.1:\d+ sent a line longer than ")
    assert json.loads(good.ask("INFO")[5:])["id"] == "c1"
    good.close()


def test_floods_silent_readers_and_crowds_leave_other_clients_served_and_memory_bounded(agent):
    rss_before = vm_rss(agent)
    crowd = []
    for _ in range(200):
        c = Client(agent.netns)
        crowd.append(c)
    for c in crowd:
        assert c.line().startswith("HELO ")
    # One client floods valid values as fast as the server takes them (one variable: it is held back
    # to one value per millisecond), another asks for replies it never reads.
    flooder = selected(agent.netns)
    silent = selected(agent.netns)
    silent.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    end = time.monotonic() + 3
    chunk = "".join(f"1={i}\n" for i in range(2000)).encode()
    ask = b"INFO\n" * 2000
    flooder.sock.setblocking(False)
    silent.sock.setblocking(False)
    unsent = {flooder: b"", silent: b""}
    while time.monotonic() < end:
        for c, data in ((flooder, chunk), (silent, ask)):
            try:
                # Whole lines only: what a send leaves goes first next time.
                unsent[c] = unsent[c] or data
                unsent[c] = unsent[c][c.sock.send(unsent[c]):]
            except (BlockingIOError, BrokenPipeError, ConnectionResetError):
                pass
        time.sleep(0.001)
    # Someone else still gets answers at once.
    other = selected(agent.netns)
    assert json.loads(other.ask("INFO")[5:])["id"] == "c1"
    # The silent reader is let go once its unread replies pass the bound.
    agent.wait_for_line(r"Push interface client 127\.0\.0\.1:\d+ does not read its replies", 15)
    assert vm_rss(agent) - rss_before < 64 * 1024, "resident memory grew by more than 64 MiB"
    for c in crowd + [flooder, silent, other]:
        c.close()
    assert agent.stop() == 0


def vm_rss(agent):
    with open(f"/proc/{agent.popen.pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")
