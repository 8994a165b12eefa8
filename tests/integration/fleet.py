"""A fleet of agents, each in its own network namespace with its own data directory and device MAC,
bridged to one hub namespace that runs the platform simulator and both brokers (command and logging)
on 10.77.0.1. Shared by the fleet integration test and bench/fleet.py.

The logging broker runs with persistence, and the logging watcher keeps a session, so that what the
agents send the moment the broker is back is queued for the watcher instead of slipping past it."""

import concurrent.futures
import datetime
import json
import os
import re
import time

import harness
from broker import Broker, LoggingBroker
from console import Console
from platformsim import PlatformSim

HUB_ADDRESS = "10.77.0.1"
COMPANY = "0000-0000-0000-0000-0000"
PERSISTENT = {"cirrane.dunmere.steward.persistent_storage": "1"}
PUSH_PORT = 9230
PUSH_KEY = "fleet-push-key"
REGISTERED = r"\[  info\] +\w+ Registered to Cirrane with public ID (\w+)"
COMMAND_CONNECTED = r"\[  info\] +\w+ Connected to command server at "
LOGGING_CONNECTED = r"\[  info\] +\w+ Connected to logging server at "

# One pushed device whose every new value is one historical point.
LOGGING_CONFIG = json.dumps({"config": "fleet-1", "devices": [
    {"id": "p1", "protocol": "custom", "key": PUSH_KEY,
     "variables": [{"id": 1, "address": "n", "typeDesc": "uint32"}],
     "tags": [{"id": 1, "variable": 1, "interval": 5, "stableValue": True, "logEvent": "change"}]}]},
    separators=(",", ":"))


class TimedAgent(harness.Agent):
    """An agent whose output lines carry the monotonic time they arrived."""

    def __init__(self, *args, **kwargs):
        self.times = []
        super().__init__(*args, **kwargs)

    def _read(self):
        for raw in self.popen.stdout:
            with self._new:
                self.lines.append(raw.rstrip("\n"))
                self.times.append(time.monotonic())
                self._new.notify_all()
        with self._new:
            self._new.notify_all()

    def times_of(self, pattern, after=0.0):
        """Arrival times of the lines matching `pattern` that came at or after `after`."""
        regex = re.compile(pattern)
        with self._new:
            return [t for line, t in zip(self.lines, self.times) if t >= after and regex.search(line)]


class PersistentLoggingBroker(LoggingBroker):
    """The simulator's logging broker with persistence on: sessions and their queues survive a restart."""

    def __init__(self, netns, sim):
        source = os.path.join(sim.state_dir, "broker", "logging.conf")
        store = os.path.join(sim.state_dir, "broker", "store")
        os.makedirs(store, exist_ok=True)
        with open(source) as f:
            text = f.read().replace("persistence false", "persistence true\npersistence_location %s/" % store)
        conf = os.path.join(sim.state_dir, "broker", "logging-persistent.conf")
        with open(conf, "w") as out:
            out.write(text)
        os.chmod(conf, 0o600)
        self.netns = netns
        self.sim = sim
        self.conf = conf
        self._start()


class Hub:
    """The hub namespace with its bridge, the simulator and both brokers."""

    def __init__(self, state_dir):
        self.ns = harness.NetNs(mac=None)
        self.members = []
        try:
            for argv in (["ip", "link", "add", "br0", "type", "bridge"],
                         ["ip", "addr", "add", HUB_ADDRESS + "/16", "dev", "br0"],
                         ["ip", "link", "set", "br0", "up"]):
                self.ns.exec(argv)
            self.sim = PlatformSim(self.ns, state_dir, host=HUB_ADDRESS, args=["--mqtt-host", HUB_ADDRESS])
            self.broker = Broker(self.ns, self.sim)
            self.logging_broker = PersistentLoggingBroker(self.ns, self.sim)
        except BaseException:
            self.close()
            raise

    def join(self, index):
        """A new namespace whose one adapter (MAC 02:fe:..:index) is bridged to the hub."""
        ns = harness.NetNs(mac=None)
        self.members.append(ns)
        mac = "02:fe:00:00:%02x:%02x" % (index >> 8, index & 0xFF)
        port = "p%d" % index
        self.ns.exec(["ip", "link", "add", port, "type", "veth", "peer", "name", "veth0", "netns", ns.name,
                      "address", mac])
        self.ns.exec(["ip", "link", "set", port, "master", "br0", "up"])
        ns.exec(["ip", "addr", "add", "10.77.%d.%d/16" % (1 + index // 250, 1 + index % 250), "dev", "veth0"])
        ns.exec(["ip", "link", "set", "veth0", "up"])
        return ns

    def restart_brokers(self, outage, during=None):
        """Both brokers stop, stay away for `outage` seconds (while `during` runs) and start again."""
        self.broker.stop()
        self.logging_broker.stop()
        stopped = time.monotonic()
        if during:
            during()
        time.sleep(max(0.0, outage - (time.monotonic() - stopped)))
        self.broker._start()
        self.logging_broker._start()
        return time.monotonic()

    def close(self):
        for name in ("logging_broker", "broker", "sim"):
            if hasattr(self, name):
                getattr(self, name).stop()
        for ns in self.members:
            ns.delete()
        self.ns.delete()


class Fleet:
    """`count` agents on the hub, each with its own namespace and data directory."""

    def __init__(self, hub, count, data_root, args=(), config=None, workers=8):
        self.hub = hub
        self.agents = []
        self.workers = workers
        self.public_ids = {}
        for index in range(count):
            ns = hub.join(index + 1)
            agent = TimedAgent(ns, os.path.join(data_root, "agent%d" % index),
                               dict(hub.sim.agent_config, **(config or {})), args)
            self.agents.append(agent)
        self.each(lambda agent: agent.wait_started(timeout=120))

    def each(self, action):
        """`action(agent)` for every agent, a few at a time; the results in agent order."""
        with concurrent.futures.ThreadPoolExecutor(self.workers) as pool:
            return list(pool.map(action, self.agents))

    def register(self, timeout=120):
        """Asks every agent to register at once; returns the monotonic time of the asking."""
        consoles = self.each(lambda agent: Console(agent.netns))
        for console in consoles:
            console.greeting()
        started = time.monotonic()
        for console in consoles:
            console.send_line(f'CMD apiclient "register {COMPANY}"')
        for console in consoles:
            while not console.read_line().startswith("201 "):
                pass
            console.close()

        def public_id(agent):
            line = agent.wait_for_line(REGISTERED, timeout)
            return re.search(REGISTERED, line).group(1)
        for agent, pid in zip(self.agents, self.each(public_id)):
            self.public_ids[agent] = pid
        return started

    def send_logging_config(self):
        path = os.path.join(self.hub.sim.state_dir, "fleet-logging.json")
        with open(path, "w") as out:
            out.write(LOGGING_CONFIG)

        def send(agent):
            done = self.hub.broker.tool("logging-config", self.public_ids[agent], path, "--force")
            assert done.returncode == 0, done.stderr
        self.each(send)
        self.each(lambda agent: agent.wait_for_line(LOGGING_CONNECTED, timeout=120))

    def push(self, values):
        """Pushes `values` (numbers) into every agent's device p1, each batch confirmed by the agent."""
        self.each(lambda agent: push_values(agent, values))

    def close(self):
        self.each(lambda agent: agent.stop())


def push_values(agent, values):
    """Pushes `values` (numbers) into one agent's device p1 and waits for the agent to confirm them."""
    sock = agent.netns.connect(PUSH_PORT, timeout=30)
    try:
        sock.settimeout(30)
        reader = sock.makefile("r")
        assert reader.readline().startswith("HELO ")
        sock.sendall(b"DEVC p1 " + PUSH_KEY.encode() + b"\n")
        assert reader.readline() == "DEVC OK\n"
        sock.sendall("".join("1=%d\n" % v for v in values).encode() + b"INFO\n")
        assert reader.readline().startswith("INFO ")
    finally:
        sock.close()


def delivered(watcher, public_id):
    """The pushed values that reached the logging broker from one agent."""
    return [v for topic, message in watcher.messages("data/ht") if topic.split("/")[1] == public_id
            for p in message.get("points", []) for v in p.get("uint32", [])]


def per_second(times):
    """The largest number of `times` (seconds) that share one whole second."""
    counts = {}
    for t in times:
        counts[int(t)] = counts.get(int(t), 0) + 1
    return max(counts.values()) if counts else 0


def request_times(sim, kind=None):
    """Wall-clock times (seconds since the epoch) of the simulator's recorded requests."""
    return [datetime.datetime.fromisoformat(r["time"]).timestamp() for r in sim.requests(kind)]


def broker_connect_times(broker):
    """mosquitto's own time stamps (whole seconds) of its "New client connected" lines."""
    return [int(m.group(1)) for m in re.finditer(r"^(\d+): New client connected from ", broker.output(), re.M)]


class Sampler:
    """CPU time and resident memory of processes read from /proc."""

    @staticmethod
    def cpu_seconds(pid):
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(") ", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    @staticmethod
    def rss_kib(pid):
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

