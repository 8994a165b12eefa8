"""The command channel and the logging connection against RabbitMQ's MQTT plugin instead of mosquitto:
one node for the whole module, TLS on both listeners, password accounts; the platform simulator hands
its address out and tools/platformcmd is the platform's side, as against mosquitto."""

import os
import re
import signal
import time

import pytest

import harness
from broker import Broker, LoggingBroker
from console import Console
from fleet import LOGGING_CONNECTED, LOGGING_CONFIG, push_values as push
from platformsim import PlatformSim
from rabbitmq import RabbitMq
from test_apiclient import Events, register
from test_commandchannel import connection_text, random_id

AGENT_USER = "fenlo-agent"
AGENT_PASSWORD = "rabbit-agent-password"
FAST = ["--delay=api_retry=1", "--delay=command_retry=1", "--delay=logging_retry=1"]
COMMAND_CONNECTED = r"\[  info\] +\w+ Connected to command server at 127\.0\.0\.1:8883 with username " + AGENT_USER


class Peers:
    """The simulator and one RabbitMQ node; `broker` and `logging_broker` reach it through platformcmd."""

    def __init__(self, state_dir):
        self.netns = harness.NetNs()
        sim_dir = os.path.join(state_dir, "platformsim")
        try:
            self.sim = PlatformSim(self.netns, sim_dir, args=[
                "--mqtt-username", AGENT_USER, "--mqtt-password", AGENT_PASSWORD,
                "--lodrin-username", AGENT_USER, "--lodrin-password", AGENT_PASSWORD])
            broker_dir = os.path.join(sim_dir, "broker")
            with open(os.path.join(broker_dir, "platform.secret")) as f:
                platform_password = f.read().strip()
            self.rabbit = RabbitMq(self.netns, os.path.join(state_dir, "rabbitmq"),
                                   os.path.join(broker_dir, "broker.crt"), os.path.join(broker_dir, "broker.key"),
                                   {AGENT_USER: AGENT_PASSWORD, "platform": platform_password})
        except BaseException:
            self.close()
            raise
        # Only their platformcmd helpers: the broker process is RabbitMQ.
        self.broker = Broker.__new__(Broker)
        self.broker.netns, self.broker.sim = self.netns, self.sim
        self.logging_broker = LoggingBroker.__new__(LoggingBroker)
        self.logging_broker.netns, self.logging_broker.sim = self.netns, self.sim

    def close(self):
        if hasattr(self, "rabbit"):
            self.rabbit.close()
        if hasattr(self, "sim"):
            self.sim.stop()
        self.netns.delete()


@pytest.fixture(scope="module")
def peers(tmp_path_factory):
    p = Peers(str(tmp_path_factory.mktemp("rabbitmq")))
    yield p
    p.close()


@pytest.fixture
def online(peers, tmp_path):
    """A registered agent with a logging configuration of one pushed device, both connections up."""
    agent = harness.Agent(peers.netns, str(tmp_path / "data"), dict(peers.sim.agent_config,
                          **{"cirrane.dunmere.steward.persistent_storage": "1"}), FAST)
    watchers = []
    try:
        agent.wait_started()
        commands = peers.broker.watch()
        watchers.append(commands)
        data = peers.logging_broker.watch(session="rabbitmq-watch-%d" % time.monotonic_ns())
        watchers.append(data)
        ev, con = Console(peers.netns), Console(peers.netns)
        ev.greeting()
        con.greeting()
        public_id = register(con, Events(ev))
        con.close()
        first = commands.wait_message("/mqtt-connection", timeout=30)
        agent.wait_for_line(r"Successfull subscribe to execute-logging-config channel$", timeout=30)
        path = str(tmp_path / "logging.json")
        with open(path, "w") as out:
            out.write(LOGGING_CONFIG)
        done = peers.broker.tool("logging-config", public_id, path, "--force")
        assert done.returncode == 0, done.stderr
        agent.wait_for_line(LOGGING_CONNECTED, timeout=30)
        yield agent, public_id, first, commands, data
    finally:
        for w in watchers:
            w.stop()
        agent.stop()


def delivered(data, unique=True):
    values = [v for p in data.points("data/ht") for v in p.get("uint32", [])]
    return list(dict.fromkeys(values)) if unique else values


@pytest.mark.slow
def test_commands_and_values_go_through_rabbitmq_and_survive_its_restart(peers, online):
    agent, public_id, first, commands, data = online
    assert first == connection_text("agent-connect", public_id, random_id(first)).replace(
        f"username={public_id}", f"username={AGENT_USER}")
    agent.wait_for_line(COMMAND_CONNECTED)
    done = peers.broker.tool("command", public_id, "__commandclient__", "keepalive 120", "--reference", "ref-1")
    assert done.returncode == 0 and done.stdout.startswith("acknowledged ref-1 in "), done.stdout + done.stderr
    push(agent, [1, 2])
    harness.wait_until(lambda: delivered(data) == [1, 2], 20)

    before = len(agent.lines)
    peers.rabbit.restart()
    push(agent, [3, 4])

    def since_restart(pattern):
        return [line for line in agent.lines[before:] if re.search(pattern, line)]
    harness.wait_until(lambda: since_restart(COMMAND_CONNECTED) and since_restart(LOGGING_CONNECTED), 60)
    # Acknowledged at QoS 1, the values sent before the restart are not sent again; those stored during it
    # follow.
    harness.wait_until(lambda: len(delivered(data, unique=False)) >= 4, 30)
    assert delivered(data, unique=False) == [1, 2, 3, 4]
    done = peers.broker.tool("command", public_id, "__commandclient__", "keepalive 60", "--reference", "ref-2")
    assert done.returncode == 0 and done.stdout.startswith("acknowledged ref-2 in "), done.stdout + done.stderr


@pytest.mark.slow
def test_a_killed_agent_leaves_the_last_will_of_both_connections(online):
    agent, public_id, first, commands, data = online
    agent.stop(signal.SIGKILL)
    will = commands.wait_message("/mqtt-connection", after=1, timeout=30)
    assert will == connection_text("agent-disconnect", public_id, random_id(first), lwt=True).replace(
        f"username={public_id}", f"username={AGENT_USER}")
    harness.wait_until(lambda: ("lodrin/%s/meta" % public_id, {"agent": {"event": "connection-lost"}})
                       in data.messages("meta"), 30)
