"""The platform's command broker as a peer of the agent: mosquitto with the configuration that the
platform simulator writes (TLS certificate from the simulator's broker CA, one account per registered
agent, an ACL that keeps each agent to its own topics), inside the agent's namespace, and the
platform-side tool (tools/platformcmd) to talk to agents through it.

Use the `broker` fixture together with `platform_sim` (import both into the test module)."""

import json
import os
import subprocess

import pytest

import harness

PYTHON = "/usr/bin/python3"
TOOL = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "tools", "platformcmd",
                                    "platformcmd.py"))


class Broker(harness.Process):
    """mosquitto -c <state-dir>/broker/mosquitto.conf in `netns`; `restart` starts it again."""

    def __init__(self, netns, sim):
        self.netns = netns
        self.sim = sim
        self.conf = os.path.join(sim.state_dir, "broker", "mosquitto.conf")
        self._start()

    def _start(self):
        super().__init__(self.netns.popen(["mosquitto", "-c", self.conf], stdout=subprocess.PIPE,
                                          stderr=subprocess.STDOUT, text=True))
        self.wait_for_line(r"mosquitto version [0-9.]+ running")

    def restart(self):
        self.stop()
        self._start()

    def tool(self, *args, timeout=30):
        """One run of platformcmd in the namespace; returns the completed process."""
        return self.netns.run([PYTHON, TOOL, "--state-dir", self.sim.state_dir] + [str(a) for a in args],
                              capture_output=True, text=True, timeout=timeout)

    def watch(self, agent="+"):
        """platformcmd watch, its lines collected; stop it with `stop()`."""
        watcher = Watcher(self.netns.popen([PYTHON, TOOL, "--state-dir", self.sim.state_dir, "watch", agent],
                                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
        watcher.wait_for_line(r"^platformcmd subscribed to ")
        return watcher


class Watcher(harness.Process):
    def messages(self, suffix=None):
        """(topic, payload) of every message seen, optionally only those whose topic ends in `suffix`."""
        found = []
        for line in self.output().split("\n"):
            if line.startswith("/agents/"):
                topic, _, text = line.partition(" ")
                if suffix is None or topic.endswith(suffix):
                    found.append((topic, json.loads(text)))
        return found

    def wait_message(self, suffix, payload=None, timeout=15.0, after=0):
        """The first payload on a topic ending in `suffix` (and equal to `payload` when given),
        counting only messages from index `after` of that topic's messages on."""
        def match():
            for topic, text in self.messages(suffix)[after:]:
                if payload is None or text == payload:
                    return text
            return None
        harness.wait_until(lambda: match() is not None, timeout)
        return match()


@pytest.fixture
def broker(netns, platform_sim):
    b = Broker(netns, platform_sim)
    yield b
    b.stop()


class LoggingBroker(Broker):
    """The logging broker: mosquitto -c <state-dir>/broker/logging.conf in `netns`, the second broker
    the platform simulator configures (same certificate and accounts, port 8884)."""

    def __init__(self, netns, sim):
        self.netns = netns
        self.sim = sim
        self.conf = os.path.join(sim.state_dir, "broker", "logging.conf")
        self._start()

    def watch(self, agent="+", realtime=False, session=None):
        """platformcmd logging-watch: what agents send to the logging broker; stop it with `stop()`.
        `session`: a client ID whose session the broker keeps (with persistence, across its restart)."""
        argv = [PYTHON, TOOL, "--state-dir", self.sim.state_dir, "logging-watch", agent, "--raw"]
        argv += (["--realtime"] if realtime else []) + (["--session", session] if session else [])
        watcher = LoggingWatcher(self.netns.popen(argv,
                                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
        watcher.wait_for_line(r"^platformcmd subscribed to ")
        return watcher


class LoggingWatcher(harness.Process):
    def messages(self, kind=None):
        """(topic, payload) of every message seen; `kind` picks "meta", "data/rt", "data/ht" or "data/al".
        Data payloads are parsed JSON, meta payloads too when they are JSON."""
        found = []
        for line in self.output().split("\n"):
            if not line.startswith("lodrin/"):
                continue
            topic, _, text = line.partition(" ")
            parts = topic.split("/")
            this_kind = "/".join(parts[2:4]) if len(parts) > 3 and parts[2] == "data" else "/".join(parts[2:])
            if kind is not None and this_kind != kind:
                continue
            try:
                found.append((topic, json.loads(text)))
            except ValueError:
                found.append((topic, text))
        return found

    def points(self, kind="data/ht", device=None):
        """Every point of the data messages of `kind`, in arrival order, optionally of one device."""
        return [p for topic, message in self.messages(kind)
                if device is None or topic.endswith("/" + device) for p in message.get("points", [])]
