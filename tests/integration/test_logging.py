"""The data-logging path end to end: the real agent in a namespace, registered with the platform
simulator; the platform sends a logging configuration over the command broker, the agent starts a pull
application per device (tools/pullapp-signal) and sends what it logs to the logging broker, a second
mosquitto; the platform side is tools/platformcmd."""

import json
import os
import re
import signal
import struct
import subprocess
import sys
import threading
import time

import pytest

import harness
from broker import LoggingBroker
from test_apiclient import command, conf, open_consoles, register
from test_commandchannel import broker, sim, socks  # noqa: F401  (fixtures)

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "platformcmd"))
from platformcmd import logging_config_hash  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PULLAPPS = os.path.join(ROOT, "tools", "pullapp-signal")
FAST = ["--delay=api_retry=1", "--delay=command_retry=1", "--delay=logging_retry=1", "--delay=logging_connect=3",
        "--delay=pullapp_restart=1", "--delay=realtime_window=4"]
CONNECTED = r"\[  info\] +\w+ Connected to logging server at mqtts://(\w+)@127\.0\.0\.1:8884/$"


# A point has one array per value type, in tag order within it: tag 2 is the only uint32 of device(),
# so its count is the first uint32 of any point that has it, whichever tags share the point.
def device(device_id="d1", protocol="signal", pull_delay=200):
    return {"id": device_id, "protocol": protocol, "ipAddress": "127.0.0.1", "port": 502, "pullDelay": pull_delay,
            "variables": [{"id": 1, "address": "wave", "typeDesc": "float64"},
                          {"id": 2, "address": "count", "typeDesc": "uint32"},
                          {"id": 3, "address": "flag", "typeDesc": "bool"}],
            "tags": [{"id": 1, "variable": 1, "interval": 1000, "stableValue": False, "aggregator": "avg"},
                     {"id": 2, "variable": 2, "interval": 5, "stableValue": True, "logEvent": "change"}],
            "alarms": [{"id": "counted", "type": "boolean", "formula": "$2 3 >", "normalValue": False}]}


def document(*devices, config="cfg-1"):
    return json.dumps({"config": config, "devices": list(devices)}, separators=(",", ":"))


class Setup:
    """A registered agent online on both brokers' sides, with a watcher on each."""

    def __init__(self, start_agent, netns, sim, broker, logging_broker, args=(), path=PULLAPPS, config=None):
        env = {"PATH": path + ":" + os.environ.get("PATH", "/usr/bin:/bin")}
        self.agent = start_agent(config=dict(sim.agent_config, **(config or {})), args=FAST + list(args), env=env)
        self.broker = broker
        self.logging_broker = logging_broker
        self.console, self.events = open_consoles(self.agent)
        self.public_id = register(self.console, self.events)
        self.agent.wait_for_line(r"Successfull subscribe to execute-logging-config channel$", timeout=30)
        self.data = logging_broker.watch(self.public_id)
        self.commands = broker.watch(self.public_id)

    def send(self, text, *extra):
        path = os.path.join(self.agent.data_dir, "..", "logging-%d.json" % time.monotonic_ns())
        with open(path, "w") as out:
            out.write(text)
        # Sent as given: some tests send what the agent refuses in part.
        done = self.broker.tool("logging-config", self.public_id, path, "--force", *extra)
        assert done.returncode == 0, done.stderr

    def close(self):
        self.data.stop()
        self.commands.stop()
        self.console.close()
        self.events.console.close()


@pytest.fixture
def logging_broker(netns, sim):
    b = LoggingBroker(netns, sim)
    yield b
    b.stop()


@pytest.fixture
def setup(start_agent, netns, sim, broker, logging_broker):
    s = Setup(start_agent, netns, sim, broker, logging_broker)
    yield s
    s.close()


def restarted(netns, data_dir):
    """A new agent on an earlier one's data directory, as a restart starts it."""
    return harness.Agent(netns, data_dir, None, FAST,
                         {"PATH": PULLAPPS + ":" + os.environ.get("PATH", "/usr/bin:/bin")})


def pullapp_pids(agent):
    """The agent's running pull applications."""
    out = subprocess.run(["pgrep", "-P", str(agent.popen.pid), "-f", "pullapp-"], capture_output=True,
                         text=True).stdout.split()
    return sorted(int(p) for p in out)


def recorded(data_dir, pid):
    """Whether the agent's record of the processes it started names `pid`."""
    try:
        with open(os.path.join(data_dir, "fenlo.processes")) as f:
            return any(line.split(" ", 1)[0] == str(pid) for line in f)
    except FileNotFoundError:
        return False


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


def test_values_of_a_configured_device_reach_the_logging_broker(setup):
    config = document(device())
    setup.send(config)
    agent = setup.agent
    assert re.search(CONNECTED, agent.wait_for_line(CONNECTED, timeout=30)).group(1) == setup.public_id
    harness.wait_until(lambda: setup.data.messages("meta"), timeout=15)
    assert setup.data.messages("meta")[0] == (f"lodrin/{setup.public_id}/meta",
                                              {"agent": {"event": "connect", "data_config": {"id": "cfg-1"}}})
    agent.wait_for_line(r"pullapp-signal --device-id=d1 ")

    # Historical points: the counter's every change and the wave's one-second averages, on the device's topic.
    harness.wait_until(lambda: len([p for p in setup.data.points("data/ht") if 2 in p.get("tags", [])]) >= 5, 30)
    topics = {t for t, _ in setup.data.messages("data/ht")}
    assert topics == {f"lodrin/{setup.public_id}/data/ht/d1"}
    counts = [p["uint32"][0] for p in setup.data.points("data/ht") if 2 in p.get("tags", [])]
    assert counts == list(range(counts[0], counts[0] + len(counts)))
    harness.wait_until(lambda: [p for p in setup.data.points("data/ht") if 1 in p.get("tags", [])], 15)
    wave = [p for p in setup.data.points("data/ht") if 1 in p.get("tags", [])][0]
    assert set(wave) == {"float64", "tags", "time"} and -100.0 <= wave["float64"][0] <= 100.0
    for _, message in setup.data.messages("data/ht"):
        assert message["sentTime"] >= max(p["time"] for p in message["points"])

    # The alarm goes on once the counter passed 3.
    harness.wait_until(lambda: setup.data.messages("data/al"), 20)
    alarm = setup.data.messages("data/al")[0][1]["alarms"][0]
    assert alarm["alarm"] == "counted"

    # The configuration in force is what the platform sees.
    hash_, _, text = setup.commands.wait_message("/dump-logging-config", timeout=15).partition(",")
    assert text == config and hash_
    assert conf(agent)["cirrane.dunmere.steward.config"] == [config]


def test_a_configuration_with_line_breaks_is_dumped_with_the_hash_the_platform_issued(setup):
    config = json.dumps({"config": "cfg-1", "devices": [device()]}, indent=2)
    setup.send(config)
    hash_, _, text = setup.commands.wait_message("/dump-logging-config", timeout=15).partition(",")
    # What the platform tool issued the hash for.
    assert hash_ == logging_config_hash(config.encode())
    assert "\n" not in text and json.loads(text) == json.loads(config)


def test_real_time_data_flows_while_asked_for_and_stops_after_the_window(setup, logging_broker):
    setup.send(document(device()))
    setup.agent.wait_for_line(CONNECTED, timeout=30)
    harness.wait_until(lambda: setup.data.messages("data/ht"), 20)
    assert setup.data.messages("data/rt") == []
    # The platform asks for real time on the meta real-time topic.
    watcher = logging_broker.watch(setup.public_id, realtime=True)
    try:
        setup.agent.wait_for_line(r"\[  info\] +\w+ Enabling real time logging$", timeout=15)
        harness.wait_until(lambda: setup.data.messages("data/rt"), 15)
        point = setup.data.points("data/rt")[0]
        assert "time" in point and point["tags"]
    finally:
        watcher.stop()
    setup.agent.wait_for_line(r"\[  info\] +\w+ Disabling real time logging$", timeout=30)


def test_a_configuration_with_a_wrong_hash_changes_nothing(setup):
    setup.send(document(device()), "--hash", "bm90IHRoZSBoYXNo")
    setup.agent.wait_for_line(r"Ignoring log config - hash mismatch$", timeout=15)
    time.sleep(1)
    assert "cirrane.dunmere.steward.config" not in conf(setup.agent)
    assert not setup.agent.has_line(r"pullapp-signal --device-id")


def test_a_configuration_with_bad_entries_loads_the_rest(setup):
    bad = device("bad")
    del bad["port"]
    setup.send(document(bad, device("good")))
    setup.agent.wait_for_line(r"Partially invalid steward configuration: devices\[0\] does not have a valid port: ",
                              timeout=15)
    setup.agent.wait_for_line(CONNECTED, timeout=30)
    harness.wait_until(lambda: setup.data.messages("data/ht"), 20)
    assert {t.rsplit("/", 1)[1] for t, _ in setup.data.messages("data/ht")} == {"good"}


def test_stored_points_survive_a_logging_broker_outage_in_order_and_once(setup, logging_broker):
    setup.send(document(device(pull_delay=100)))
    setup.agent.wait_for_line(CONNECTED, timeout=30)

    def counts():
        return [p["uint32"][0] for p in setup.data.points("data/ht") if 2 in p.get("tags", [])]

    harness.wait_until(lambda: len(counts()) >= 3, 20)
    # What reached the platform before the outage is what the first watcher saw until the broker went.
    logging_broker.stop()
    setup.data.stop()
    before = counts()
    # Long enough for the connection to fail, be reported and retried through fresh downloads.
    # Until the connection has failed, been reported and retried through a fresh download.
    harness.wait_until(lambda: setup.agent.output().count("Unable to connect to mqtts://") >= 2, 30)
    logging_broker.restart()
    setup.data = logging_broker.watch(setup.public_id)
    harness.wait_until(lambda: setup.agent.output().count("Connected to logging server at") >= 2, 60)
    harness.wait_until(lambda: counts() and counts()[-1] - before[-1] >= 120, 30)
    # Together the two watchers saw every counter value once and in order: nothing stored while the
    # broker was down was lost, and nothing delivered before was sent again.
    seen = before + counts()
    assert seen == list(range(seen[0], seen[0] + len(seen)))


def test_pull_applications_are_restarted_swapped_and_reported_missing(setup):
    setup.send(document(device()))
    setup.agent.wait_for_line(r"pullapp-signal --device-id=d1 ", timeout=15)
    harness.wait_until(lambda: pullapp_pids(setup.agent), 10)
    first = pullapp_pids(setup.agent)
    os.kill(first[0], signal.SIGKILL)
    setup.agent.wait_for_line(r"Pullapp \S+pullapp-signal exited unexpectedly \(exit code ", timeout=15)
    harness.wait_until(lambda: pullapp_pids(setup.agent) and pullapp_pids(setup.agent) != first, 15)

    setup.send(document(device(protocol="nosuch"), config="cfg-2"))
    setup.agent.wait_for_line(r": Stopping \(killed\)$", timeout=15)
    setup.agent.wait_for_line(r"Could not find pullapp-nosuch in path$", timeout=15)
    harness.wait_until(lambda: not pullapp_pids(setup.agent), 10)


def test_unregistering_stops_the_pull_applications_and_the_broker_connection(setup, logging_broker):
    setup.send(document(device()))
    setup.agent.wait_for_line(CONNECTED, timeout=30)
    harness.wait_until(lambda: pullapp_pids(setup.agent), 10)
    command(setup.console, "unregister")
    setup.events.wait("unregistered", timeout=30)
    harness.wait_until(lambda: not pullapp_pids(setup.agent), 15)
    # The pull applications stop before the emptied configuration is saved.
    harness.wait_until(lambda: "cirrane.dunmere.steward.config" not in conf(setup.agent), 10)
    # The platform took the account away with the registration; the agent stops knocking.
    time.sleep(2)
    attempts = logging_broker.output().count("New connection from")
    time.sleep(4)
    assert logging_broker.output().count("New connection from") == attempts


def test_an_orderly_stop_says_goodbye_and_ends_the_pull_applications(setup):
    setup.send(document(device()))
    setup.agent.wait_for_line(CONNECTED, timeout=30)
    harness.wait_until(lambda: pullapp_pids(setup.agent), 10)
    assert setup.agent.stop() == 0
    harness.wait_until(lambda: {"agent": {"event": "disconnect"}} in [m for _, m in setup.data.messages("meta")], 15)
    assert not pullapp_pids(setup.agent)
    assert not setup.agent.has_line(r"exited unexpectedly")


def test_a_killed_agent_leaves_its_last_will_and_no_pull_application(setup):
    setup.send(document(device()))
    setup.agent.wait_for_line(CONNECTED, timeout=30)
    harness.wait_until(lambda: pullapp_pids(setup.agent), 10)
    children = pullapp_pids(setup.agent)
    setup.agent.stop(signal.SIGKILL)
    harness.wait_until(lambda: {"agent": {"event": "connection-lost"}} in [m for _, m in setup.data.messages("meta")],
                       30)
    harness.wait_until(lambda: not any(alive(pid) for pid in children), 10)


def test_what_a_killed_agents_pull_application_started_ends_at_the_next_start(start_agent, netns, sim, broker,
                                                                              logging_broker, tmp_path):
    # The pull application's helper ignores SIGTERM; the death signal reaches only its parent.
    helper_file = tmp_path / "helper"
    pullapp = tmp_path / "pullapp-stubborn"
    pullapp.write_text("#!/bin/sh\n(trap '' TERM; exec sleep 600) &\necho $$ $! > %s\nexec sleep 600\n" % helper_file)
    pullapp.chmod(0o755)
    s = Setup(start_agent, netns, sim, broker, logging_broker, path=str(tmp_path))
    again = None
    started = []
    try:
        s.send(document(device(protocol="stubborn")))
        s.agent.wait_for_line(r"pullapp-stubborn --device-id=d1 ", timeout=30)
        harness.wait_until(lambda: helper_file.exists() and helper_file.read_text().strip(), 10)
        leader, helper = map(int, helper_file.read_text().split())
        started += [leader, helper]
        # The agent records the pull application once it runs, by when its helper may be up already.
        harness.wait_until(lambda: recorded(s.agent.data_dir, leader), 10)
        s.agent.stop(signal.SIGKILL)
        harness.wait_until(lambda: not alive(leader), 10)
        assert alive(helper)

        again = harness.Agent(netns, s.agent.data_dir, None, args=FAST,
                              env={"PATH": str(tmp_path) + ":" + os.environ.get("PATH", "/usr/bin:/bin")})
        again.wait_for_line(r"\[notice\] +\w+ Ended process %d \(sleep\) of %s, left over from an earlier run$"
                            % (helper, re.escape(str(pullapp))), timeout=15)
        assert not alive(helper)
        again.wait_started()
    finally:
        s.close()
        if again:
            again.stop()
        # Should the record fail, the helper must not outlive the test either.
        for pid in started + (helper_file.read_text().split() if helper_file.exists() else []):
            subprocess.run(["kill", "-9", str(pid)], capture_output=True)


MODBUS_PORT = 1502
MODBUS_SERVER = os.path.join(os.path.dirname(__file__), "modbusserver.py")


def words(fmt, value, order="big"):
    raw = struct.pack(">" + fmt, value)
    result = [int.from_bytes(raw[i:i + 2], "big") for i in range(0, len(raw), 2)]
    return result if order == "big" else result[::-1]


def modbus_contents(first):
    hr = {}
    for address, registers in ((0, words("h", first)), (10, words("i", 123456789)), (20, words("f", 3.5)),
                               (30, words("f", -2.25, "little"))):
        hr.update({str(address + i): word for i, word in enumerate(registers)})
    return {"unit": 17, "hr": hr, "ir": {"3": 4321}, "co": {"5": 1}, "di": {"7": 1}}


class ModbusInNamespace(harness.Process):
    def __init__(self, netns, contents):
        super().__init__(netns.popen(["/usr/bin/python3", MODBUS_SERVER, str(MODBUS_PORT), json.dumps(contents)],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
        self.wait_for_line(r"^PORT ")


MODBUS_TYPES = {1: "int16", 2: "int32", 3: "float32", 4: "float32", 5: "bool", 6: "uint16", 7: "bool"}


def modbus_device():
    addresses = {1: "hr:0", 2: "hr:10", 3: "hr:20", 4: "hr:30:f32:le", 5: "co:5", 6: "ir:3", 7: "di:7"}
    return {"id": "plc", "protocol": "modbus", "ipAddress": "127.0.0.1", "port": MODBUS_PORT, "pullDelay": 200,
            "protocolOptions": {"unitId": 17},
            "variables": [{"id": i, "address": a, "typeDesc": MODBUS_TYPES[i]} for i, a in addresses.items()],
            "tags": [{"id": i, "variable": i, "interval": 5, "stableValue": True, "logEvent": "change"}
                     for i in addresses]}


def tag_values(points):
    """(tag, value) of every point, in order; a point lists its values per type in tag order."""
    found = []
    for point in points:
        taken = {}
        for tag in point["tags"]:
            kind = MODBUS_TYPES[tag]
            found.append((tag, point[kind][taken.get(kind, 0)]))
            taken[kind] = taken.get(kind, 0) + 1
    return found


@pytest.fixture
def modbus_setup(start_agent, netns, sim, broker, logging_broker):
    pullapps = os.path.dirname(harness.binary("pullapp-modbus"))
    s = Setup(start_agent, netns, sim, broker, logging_broker, path=pullapps)
    yield s
    s.close()


def test_registers_of_a_modbus_controller_reach_the_logging_broker_typed(modbus_setup, netns):
    setup = modbus_setup
    server = ModbusInNamespace(netns, modbus_contents(-1234))
    try:
        setup.send(document(modbus_device()))
        setup.agent.wait_for_line(CONNECTED, timeout=30)
        expected = {1: -1234, 2: 123456789, 3: 3.5, 4: -2.25, 5: True, 6: 4321, 7: True}
        harness.wait_until(lambda: dict(tag_values(setup.data.points("data/ht"))) == expected, 30)
        pids = pullapp_pids(setup.agent)
        assert len(pids) == 1

        # The controller goes away and comes back with a new value: the same pull application resumes.
        server.stop(signal.SIGKILL)
        time.sleep(2)
        server = ModbusInNamespace(netns, modbus_contents(77))
        harness.wait_until(lambda: (1, 77) in tag_values(setup.data.points("data/ht")), 30)
        assert pullapp_pids(setup.agent) == pids
    finally:
        server.stop(signal.SIGKILL)


# Run as nobody: reads every command line and environment it can, and says which hold the key it
# reads from its input (not from its own command line, which would hold it then).
NOBODY_SCAN = r"""
import glob, subprocess, sys
key = sys.stdin.read().encode()
found, seen = [], False
for path in glob.glob("/proc/[0-9]*/cmdline") + glob.glob("/proc/[0-9]*/environ"):
    try:
        with open(path, "rb") as f:
            text = f.read()
    except OSError:
        continue
    seen = seen or (path.endswith("cmdline") and b"pullapp-modbus" in text)
    if key in text:
        found.append(path)
if key in subprocess.run(["ps", "-eww", "-o", "args"], capture_output=True).stdout:
    found.append("ps")
print("seen" if seen else "unseen", *found)
"""


def device_key(pid):
    """The key the agent gave pull application `pid`, wherever it put it (read as root)."""
    for name, prefix in (("environ", b"FENLO_DEVICE_KEY="), ("cmdline", b"--device-key=")):
        with open(f"/proc/{pid}/{name}", "rb") as f:
            for item in f.read().split(b"\0"):
                if item.startswith(prefix):
                    return item[len(prefix):].decode()
    raise AssertionError(f"pull application {pid} got no key")


def test_no_other_local_user_can_read_a_pull_applications_device_key(modbus_setup, netns):
    setup = modbus_setup
    server = ModbusInNamespace(netns, modbus_contents(-1234))
    try:
        setup.send(document(modbus_device()))
        # The key reaches the pull application: its values arrive.
        harness.wait_until(lambda: (1, -1234) in tag_values(setup.data.points("data/ht")), 30)
        pids = pullapp_pids(setup.agent)
        assert len(pids) == 1
        key = device_key(pids[0])
        scan = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3",
                               "-c", NOBODY_SCAN], input=key, capture_output=True, text=True, timeout=30)
        assert scan.returncode == 0, scan.stderr
        # nobody sees the pull application, but nowhere its key.
        assert scan.stdout.split() == ["seen"]
        assert key not in setup.agent.output()
    finally:
        server.stop(signal.SIGKILL)


def test_the_logging_session_goes_through_a_socks5_proxy_with_credentials(start_agent, netns, sim, broker,
                                                                          logging_broker, socks):
    proxy = {"cirrane.fenlo.wan_proxy.type": "socks5", "cirrane.fenlo.wan_proxy.host": "127.0.0.1",
             "cirrane.fenlo.wan_proxy.port": "1080", "cirrane.fenlo.wan_proxy.authtype": "basic",
             "cirrane.fenlo.wan_proxy.username": "fenlo", "cirrane.fenlo.wan_proxy.password": "s0cks-s3cret"}
    setup = Setup(start_agent, netns, sim, broker, logging_broker, args=["--log-level=7"], config=proxy)
    try:
        setup.send(document(device()))
        setup.agent.wait_for_line(CONNECTED, timeout=30)
        socks.wait_for_line(r"connected to 127\.0\.0\.1:8884$")
        harness.wait_until(lambda: setup.data.messages("data/ht"), 20)
        assert setup.agent.stop() == 0
        assert "s0cks-s3cret" not in setup.agent.output()
    finally:
        setup.close()


PERSISTENT = {"cirrane.dunmere.steward.persistent_storage": "1"}
SIZES = {1: 0, 6: 4, 7: 8, 8: 1, 9: 2, 10: 4, 11: 8, 12: 1, 13: 2, 14: 4, 15: 8}


def stored_counts(data_dir, device_id="d1"):
    """The counter values of the unread records in the device's page files, oldest first."""
    names = sorted((n for n in os.listdir(data_dir) if re.fullmatch(re.escape(device_id) + r"\.\d+", n)),
                   key=lambda n: int(n.rsplit(".", 1)[1]))
    counts = []
    for name in names:
        with open(os.path.join(data_dir, name), "rb") as f:
            data = f.read()[16:]
        p = 0
        while p + 5 <= len(data):
            (length,) = struct.unpack_from("<I", data, p)
            if length >= 0xFF000000 or length >> 24 == 0xEF or p + length + 8 > len(data):
                break
            unread = data[p + 4] & 3 == 3
            (n,) = struct.unpack_from("<H", data, p + 13)
            q = p + 15
            for _ in range(n):
                header = data[q]
                kind = (header >> 2) & 0x1F
                (tag,) = struct.unpack_from("<H", data, q + 1)
                q += 3
                if kind == 3:
                    (size,) = struct.unpack_from("<H", data, q)
                    q += 2 + size
                    continue
                if tag == 2 and kind == 14 and unread:
                    counts.append(struct.unpack_from("<I", data, q)[0])
                q += SIZES[kind]
            p += length + 8
    return counts


@pytest.mark.slow
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=["stop", "kill"])
def test_points_stored_while_the_broker_is_down_survive_a_stop_or_a_crash(start_agent, netns, sim, broker,
                                                                          logging_broker, sig):
    s = Setup(start_agent, netns, sim, broker, logging_broker, config=PERSISTENT)
    try:
        s.send(document(device(pull_delay=100)))
        s.agent.wait_for_line(CONNECTED, timeout=30)

        def counts():
            return [p["uint32"][0] for p in s.data.points("data/ht") if 2 in p.get("tags", [])]

        harness.wait_until(lambda: len(counts()) >= 3, 20)
        logging_broker.stop()
        s.data.stop()
        before = counts()
        time.sleep(4)  # about 40 values, stored while nobody takes them
        s.agent.stop(sig)
        s.close()
        stored = stored_counts(s.agent.data_dir)
        # Each round's points are in their page file; the stop keeps them, the crash those of every round
        # that ended.
        assert len(stored) >= 20, stored
        assert stored == list(range(stored[0], stored[0] + len(stored)))
        assert stored[0] <= before[-1] + 1

        logging_broker.restart()
        s.data = logging_broker.watch(s.public_id)
        again = restarted(netns, s.agent.data_dir)
        try:
            again.wait_started()
            again.wait_for_line(CONNECTED, timeout=60)
            harness.wait_until(lambda: set(stored) <= set(counts()), 30)
            after = counts()
            # The stored values come first, in order, and nothing the platform had before comes again.
            first = after[:len(stored)]
            if sig == signal.SIGTERM:
                assert first == stored
            else:
                # At least once: a message in flight may come twice, nothing is lost or overtaken.
                assert list(dict.fromkeys(after))[:len(stored)] == stored
        finally:
            again.stop()
    finally:
        s.data.stop()


DROPPED = re.compile(r"Change tags of device c1 at their hourly limit, dropped (\d+) values? \((\d+) in all\)$", re.M)


def test_every_value_over_a_change_tags_hourly_limit_is_reported_soon_and_at_stop(start_agent, netns, sim, broker,
                                                                                    logging_broker):
    s = Setup(start_agent, netns, sim, broker, logging_broker, args=["--delay=drop_report=1"])
    try:
        # Six values an hour; the rest of each burst is dropped by design, and must be said.
        s.send(document({"id": "c1", "protocol": "custom", "key": "c1-push-key",
                         "variables": [{"id": 1, "address": "n", "typeDesc": "uint32"}],
                         "tags": [{"id": 1, "variable": 1, "interval": 600000, "stableValue": True,
                                   "logEvent": "change"}]}))
        s.agent.wait_for_line(CONNECTED, timeout=30)
        sock = netns.connect(9230, timeout=10)
        sock.settimeout(10)
        reader = sock.makefile("r")
        assert reader.readline().startswith("HELO ")
        sock.sendall(b"DEVC c1 c1-push-key\n")
        assert reader.readline() == "DEVC OK\n"
        pushed = 0

        def burst(count):
            nonlocal pushed
            sock.sendall("".join("1=%d\n" % (pushed + i) for i in range(count)).encode() + b"INFO\n")
            assert reader.readline().startswith("INFO ")
            pushed += count

        def delivered():
            return [v for p in s.data.points("data/ht") for v in p.get("uint32", [])]

        def reported():
            return sum(int(m.group(1)) for m in DROPPED.finditer(s.agent.output()))

        burst(40)
        # Within the report interval (1 s here) whether or not more drops follow.
        harness.wait_until(lambda: len(delivered()) + reported() == pushed, 15)
        assert delivered() == list(range(6))
        burst(15)
        harness.wait_until(lambda: reported() == pushed - 6, 15)
        # Drops of the last moments are said when the agent stops.
        burst(7)
        time.sleep(0.3)
        assert s.agent.stop() == 0
        assert reported() == pushed - 6 == 56
        totals = [int(m.group(2)) for m in DROPPED.finditer(s.agent.output())]
        assert totals[-1] == 56 and totals == sorted(totals)
        assert delivered() == list(range(6))
    finally:
        s.close()


def cut_logging_connection(netns, agent):
    """Kills the agent's TCP connections to the logging broker (port 8884), as a network fault would;
    the broker and its other clients stay."""
    out = netns.run(["ss", "-tnpH", "state", "established", "dport", "=", ":8884"], capture_output=True,
                    text=True).stdout
    ports = [line.split()[2].rsplit(":", 1)[1] for line in out.splitlines() if "pid=%d," % agent.popen.pid in line]
    assert ports, out
    for port in ports:
        netns.run(["ss", "-K", "-tn", "sport", "=", ":" + port], capture_output=True)


def test_values_pushed_through_a_broker_restart_and_a_cut_arrive_in_order_without_loss(setup, netns,
                                                                                      logging_broker):
    """Several devices push without a break while the logging broker restarts, and the agent's
    connection is cut while the backlog of that outage drains with many messages in flight."""
    devices = ["p%d" % i for i in range(4)]
    setup.send(document(*[{"id": d, "protocol": "custom", "key": d + "-key", "ipAddress": "127.0.0.1",
                           "port": 20000 + i, "variables": [{"id": 1, "address": "n", "typeDesc": "uint32"}],
                           "tags": [{"id": 1, "variable": 1, "interval": 5, "stableValue": True,
                                     "logEvent": "change"}]}
                          for i, d in enumerate(devices)]))
    setup.agent.wait_for_line(CONNECTED, timeout=30)
    readers = {}
    for d in devices:
        sock = netns.connect(9230, timeout=10)
        sock.settimeout(10)
        readers[d] = (sock, sock.makefile("r"))
        assert readers[d][1].readline().startswith("HELO ")
        sock.sendall(("DEVC %s %s-key\n" % (d, d)).encode())
        assert readers[d][1].readline() == "DEVC OK\n"
    pushed = {d: 0 for d in devices}
    stop = threading.Event()
    pushing = threading.Event()
    pushing.set()
    failures = []

    def push():
        try:
            while not stop.is_set():
                pushing.wait()
                for d, (sock, reader) in readers.items():
                    # Fewer values than the stamps' lead allows within a millisecond: none is refused.
                    sock.sendall("".join("1=%d\n" % (pushed[d] + i) for i in range(40)).encode() + b"INFO\n")
                    assert reader.readline().startswith("INFO ")
                    pushed[d] += 40
                time.sleep(0.05)
        except Exception as e:  # noqa: BLE001 (reported by the test)
            failures.append(e)

    def seen(watcher, d):
        return [p["uint32"][0] for p in watcher.points("data/ht", d)]

    def count(text):
        return setup.agent.output().count(text)

    watchers = [setup.data]
    pusher = threading.Thread(target=push)
    pusher.start()
    try:
        harness.wait_until(lambda: all(len(seen(setup.data, d)) >= 100 for d in devices), 30)
        # A broker that stops loses what it acknowledged but had not passed on yet; so the watcher
        # first has everything, then the pushing goes on into the outage.
        pushing.clear()
        time.sleep(0.2)
        harness.wait_until(lambda: all(seen(setup.data, d)[-1:] == [pushed[d] - 1] for d in devices), 30)
        failed, connected = count("Unable to connect to mqtts://"), count("Connected to logging server at")
        logging_broker.stop()
        pushing.set()
        watchers[-1].stop()
        # Failed, reported and retried through a fresh download.
        harness.wait_until(lambda: count("Unable to connect to mqtts://") >= failed + 2, 30)
        logging_broker.restart()
        watchers.append(logging_broker.watch(setup.public_id))
        harness.wait_until(lambda: count("Connected to logging server at") > connected, 60)
        # The outage's backlog is on its way: cut the connection under it.
        harness.wait_until(lambda: len(watchers[-1].messages("data/ht")) >= 20, 20)
        lost = count("Unexpected disconnected from logging broker")
        cut_logging_connection(netns, setup.agent)
        harness.wait_until(lambda: count("Unexpected disconnected from logging broker") > lost, 20)
        time.sleep(1)
    finally:
        stop.set()
        pushing.set()
        pusher.join()
    assert not failures, failures
    last = watchers[-1]
    harness.wait_until(lambda: all(seen(last, d) and seen(last, d)[-1] == pushed[d] - 1 for d in devices), 60)
    time.sleep(0.5)  # room for a late duplicate to show
    for d in devices:
        values = [v for w in watchers for v in seen(w, d)]
        # Nothing lost or overtaken; what was in flight at the cut may come twice (at least once).
        assert list(dict.fromkeys(values)) == list(range(pushed[d])), d
        assert len(values) - pushed[d] <= 16 * 20, d
    for sock, reader in readers.values():
        reader.close()
        sock.close()
    setup.data = last
    for w in watchers[:-1]:
        w.stop()


def string_device(device_id="s1", variables=4):
    """A custom device of string variables, each a change tag: large points that fill page files fast."""
    return {"id": device_id, "protocol": "custom", "key": device_id + "-key", "ipAddress": "127.0.0.1",
            "port": 20100, "variables": [{"id": v, "address": "s%d" % v, "typeDesc": "str", "maxStringLength": 400}
                                         for v in range(1, variables + 1)],
            "tags": [{"id": v, "variable": v, "interval": 5, "stableValue": True, "logEvent": "change"}
                     for v in range(1, variables + 1)]}


class StringPusher:
    """Pushes numbered 200-byte strings to every variable of string_device(), each batch confirmed."""

    def __init__(self, netns, device_id="s1", variables=4):
        self.sock = netns.connect(9230, timeout=10)
        self.sock.settimeout(30)
        self.reader = self.sock.makefile("r")
        assert self.reader.readline().startswith("HELO ")
        self.sock.sendall(("DEVC %s %s-key\n" % (device_id, device_id)).encode())
        assert self.reader.readline() == "DEVC OK\n"
        self.variables = variables

    def push(self, first, count):
        """Values first .. first+count-1 to every variable, in batches of 100 confirmed with INFO."""
        for start in range(first, first + count, 100):
            lines = "".join("%d=200,%08d-%s\n" % (v, n, "x" * 191) for n in range(start, min(start + 100, first + count))
                            for v in range(1, self.variables + 1))
            self.sock.sendall(lines.encode() + b"INFO\n")
            assert self.reader.readline().startswith("INFO ")

    def close(self):
        self.reader.close()
        self.sock.close()


def string_counts(watcher, device_id="s1"):
    """Per tag, the numbers of the strings that reached the broker, in arrival order."""
    counts = {}
    for point in watcher.points("data/ht", device_id):
        for tag, value in zip(point["tags"], point.get("str", [])):
            counts.setdefault(tag, []).append(int(value.split("-", 1)[0]))
    return counts


def await_strings(watcher, numbers, agent, timeout=240):
    """Waits until every tag of string_device() got exactly `numbers`, in order, once."""
    expected = list(numbers)
    deadline = time.monotonic() + timeout
    while True:
        counts = string_counts(watcher)
        if len(counts) == 4 and all(c == expected for c in counts.values()):
            return
        if time.monotonic() > deadline:
            summary = {tag: (len(c), c[:3], c[-3:]) for tag, c in counts.items()}
            raise AssertionError("%s\n%s" % (summary, agent.output()[-3000:]))
        time.sleep(1)


@pytest.mark.slow
def test_a_backlog_of_many_page_files_on_a_small_partition_arrives_while_running_and_after_a_restart(
        start_agent, netns, sim, broker, logging_broker, tmp_path):
    """A 24 MiB data partition; an outage stores several page files of large points, which all reach the
    broker once it is back, with the values pushed after it; the same after an orderly restart."""
    data = tmp_path / "data0"
    data.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=24m,mode=0700", "tmpfs", str(data)], check=True)
    s = None
    try:
        s = Setup(start_agent, netns, sim, broker, logging_broker, config=PERSISTENT)
        s.send(document(string_device()))
        s.agent.wait_for_line(CONNECTED, timeout=30)
        # What the quota and the floor leave on this partition: a tenth of it is kept free.
        s.agent.wait_for_line(r"Page files of 1 devices may take 21\.\d MiB each \(quota 256\.0 MiB, free-space "
                              r"floor 2\.4 MiB of a file system of 24\.0 MiB", timeout=10)
        logging_broker.stop()
        s.data.stop()
        pusher = StringPusher(netns)
        pusher.push(0, 6000)
        files = [n for n in os.listdir(data) if n.startswith("s1.")]
        assert len(files) >= 4, files
        logging_broker.restart()
        s.data = logging_broker.watch(s.public_id)
        pusher.push(6000, 200)
        await_strings(s.data, range(6200), s.agent)
        assert "dropped page" not in s.agent.output()

        # Another outage, then an orderly stop with its backlog stored, and a start that sends it.
        logging_broker.stop()
        s.data.stop()
        pusher.push(6200, 3000)
        pusher.close()
        assert s.agent.stop() == 0
        logging_broker.restart()
        s.data = logging_broker.watch(s.public_id)
        again = restarted(netns, s.agent.data_dir)
        try:
            again.wait_started()
            await_strings(s.data, range(6200, 9200), again)
        finally:
            again.stop()
        assert "dropped page" not in again.output()
    finally:
        if s is not None:
            s.close()
        subprocess.run(["umount", "-l", str(data)])


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1))


@pytest.mark.slow
def test_a_disk_the_page_files_fill_bounds_memory_says_so_once_and_resumes_by_itself(
        start_agent, netns, sim, broker, logging_broker, tmp_path):
    """No quota and no floor on a 4 MiB data partition: the page files fill it during an outage. The
    pages that cannot be written stay within the memory budget, the oldest of them dropped and counted;
    the broker back, what was kept arrives in order, the delivered files give room back and storage
    goes on by itself."""
    data = tmp_path / "data0"
    data.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m,mode=0700", "tmpfs", str(data)], check=True)
    s = None
    try:
        config = dict(PERSISTENT, **{"cirrane.dunmere.steward.storage_quota": "0",
                                     "cirrane.dunmere.steward.storage_free_floor": "0"})
        s = Setup(start_agent, netns, sim, broker, logging_broker, config=config)
        s.send(document(string_device()))
        s.agent.wait_for_line(CONNECTED, timeout=30)
        logging_broker.stop()
        s.data.stop()
        pusher = StringPusher(netns)
        pusher.push(0, 2000)
        before = rss_kib(s.agent.popen.pid)
        pusher.push(2000, 20000)
        grown = rss_kib(s.agent.popen.pid) - before
        assert os.statvfs(data).f_bavail * os.statvfs(data).f_frsize < 1 << 20
        # The memory budget (2 MiB) and the page being written, not the 15 MiB the disk refused.
        assert grown < 8 * 1024, grown
        output = s.agent.output()
        page_errors = [line for line in output.split("\n")
                       if re.search(r"\[   err\] .*(Unable to write file|Unable to open file for writing)", line)]
        assert len(page_errors) == 1, page_errors

        def dropped():
            return sum(int(n) for n in re.findall(r"ProcessorStorage: Page files cannot be written, dropped page \S+ "
                                                  r"of device s1 with (\d+) unread points", s.agent.output()))

        assert dropped() > 0

        logging_broker.restart()
        s.data = logging_broker.watch(s.public_id)

        def delivered():
            return string_counts(s.data).get(1, [])

        try:
            harness.wait_until(lambda: len(delivered()) + dropped() >= 22000, 240, interval=1)
        except AssertionError:
            lines = [line for line in s.agent.output().split("\n") if "debug]" not in line]
            raise AssertionError("%d delivered (%s..%s), %d dropped\n%s" % (
                len(delivered()), delivered()[:3], delivered()[-3:], dropped(), "\n".join(lines[-60:])))
        numbers = delivered()
        assert numbers == sorted(set(numbers)) and len(numbers) + dropped() == 22000
        # Delivered files gave their room back: new points are written to page files again.
        s.agent.wait_for_line(r"ProcessorStorage: Page files are written again$", timeout=60)
        pusher.push(22000, 100)
        harness.wait_until(lambda: delivered()[-1:] == [22099], 60, interval=1)
        pusher.close()
    finally:
        if s is not None:
            s.close()
        subprocess.run(["umount", "-l", str(data)])
