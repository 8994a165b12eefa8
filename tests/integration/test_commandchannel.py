"""The command channel: the real agent in a namespace, registered with the platform simulator, on a
real mosquitto broker with TLS, per-agent accounts and ACL; the platform side is tools/platformcmd."""

import os
import re
import secrets
import signal
import subprocess
import time

import pytest

import harness
from broker import Broker
from console import Console
from platformsim import PlatformSim
from test_apiclient import COMPANY, Events, command, conf, register

MQTT_PASSWORD = "mqtt-" + secrets.token_hex(8)
FAST = ["--delay=api_retry=1", "--delay=command_retry=1"]
SUBSCRIBED = r"Successfull subscribe to execute-command channel$"


@pytest.fixture
def sim(netns, tmp_path):
    s = PlatformSim(netns, str(tmp_path / "platformsim"), args=["--mqtt-password", MQTT_PASSWORD])
    yield s
    s.stop()


@pytest.fixture
def broker(netns, sim):
    b = Broker(netns, sim)
    yield b
    b.stop()


@pytest.fixture
def watcher(broker):
    w = broker.watch()
    yield w
    w.stop()


@pytest.fixture
def agent(start_agent, sim, broker):
    return start_agent(config=sim.agent_config, args=FAST + ["--startup-status=agent up"])


@pytest.fixture
def events(agent):
    con = Console(agent.netns)
    con.greeting()
    yield Events(con)
    con.close()


def connection_text(event, public_id, random_id, lwt=False):
    return (f"event={event}\nagent.public_id={public_id}\nmqtt_session.random_id={random_id}\n"
            f"mqtt_session.username={public_id}\n" + ("mqtt_session.lwt=true\n" if lwt else "") +
            "mqtt_server.host=127.0.0.1\nmqtt_server.port=8883\n")


def random_id(text):
    return re.search(r"^mqtt_session\.random_id=([0-9a-zA-Z]{12})$", text, re.M).group(1)


def online(agent, watcher, after=0):
    """Waits for the agent's subscriptions and returns its agent-connect text."""
    text = watcher.wait_message("/mqtt-connection", timeout=20, after=after)
    agent.wait_for_line(SUBSCRIBED)
    return text


def connects(watcher):
    return [t for _, t in watcher.messages("/mqtt-connection") if t.startswith("event=agent-connect")]


def test_a_registered_agent_announces_itself_and_publishes_its_dumps_and_startup_status(agent, watcher):
    done = agent.netns.run([harness.binary("fenloctl"), "--register", COMPANY], capture_output=True, timeout=30)
    assert done.returncode == 0
    text = watcher.wait_message("/mqtt-connection", timeout=20)
    [(topic, _)] = watcher.messages("/mqtt-connection")
    public_id = topic.split("/")[2]
    assert text == connection_text("agent-connect", public_id, random_id(text))
    for channel in ("execute-config", "execute-logging-config", "execute-command"):
        agent.wait_for_line(rf"Successfull subscribe to {channel} channel$")
    assert watcher.wait_message("/dump-status") == "MSG|agent up"
    # No logging configuration yet: empty hash and text.
    assert watcher.wait_message("/dump-logging-config") == ","
    assert sorted(t for t, _ in watcher.messages()) == [f"/agents/{public_id}/{s}" for s in
                                                        ("dump-logging-config", "dump-status", "mqtt-connection")]
    agent.wait_for_line(rf"\[  info\] +\w+ Connected to command server at 127\.0\.0\.1:8883 with username "
                        rf"{public_id}$")


def test_a_command_is_executed_and_acknowledged(agent, events, watcher, broker):
    con = Console(agent.netns)
    con.greeting()
    public_id = register(con, events)
    online(agent, watcher)

    done = broker.tool("command", public_id, "__commandclient__", "keepalive 120", "--reference", "ref-120")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("acknowledged ref-120 in ")
    assert events.wait("optset", component="__commandclient__", args=2)[1] == ["keepalive", "120"]
    assert conf(agent)["cirrane.fenlo.command_client.keepalive"] == ["120"]
    agent.wait_for_line(r"Received command to execute from command server: __commandclient__\.keepalive 120, "
                        r"reference is ref-120, with 0 bytes of data$")
    # A new keep-alive takes effect on a fresh session.
    online(agent, watcher, after=2)
    broker.wait_for_line(rf"as {public_id} \(p2, c1, k120, u'{public_id}'\)")

    done = broker.tool("command", public_id, "__commandclient__", "keepalive 5", "--reference", "ref-5")
    assert done.returncode == 0, done.stderr
    assert events.wait("optset", component="__commandclient__", args=3)[1] == ["keepalive", "5", "invalid"]
    assert conf(agent)["cirrane.fenlo.command_client.keepalive"] == ["120"]
    con.close()


MALFORMED = [
    ("", "reference", "End of string"),
    ("ref-1;", "reference", "No field size value"),
    ("99:ref;", "reference", "Field size extends beyond string length"),
    ("5:ref-117:__commandclient__;", "reference", "Missing value separator"),
    ("12345678901234567890:x;", "reference", "Field size extends beyond string length"),
    ("5:ref-2;17:__commandclient__;", "command", "End of string"),
    ("5:ref-3;17:__commandclient__;13:keepalive 300;", "data", "End of string"),
]


def test_malformed_commands_are_logged_and_neither_executed_nor_acknowledged(agent, events, watcher, broker):
    con = Console(agent.netns)
    con.greeting()
    public_id = register(con, events)
    online(agent, watcher)
    for payload, field, error in MALFORMED:
        done = broker.tool("raw", public_id, "/execute-command", payload)
        assert done.returncode == 0, done.stderr
        agent.wait_for_line(re.escape(f"Parser error during execute-command message fromcommand server ({field}): "
                                      f"{error}") + "$")
    # The session goes on: a good command after them is executed and the only one acknowledged.
    good = "5:ref-4;17:__commandclient__;13:keepalive 300;0:;trailing bytes"
    assert broker.tool("raw", public_id, "/execute-command", good).returncode == 0
    assert watcher.wait_message("/acknowledge-command") == "ref-4"
    assert events.wait("optset", component="__commandclient__", args=2)[1] == ["keepalive", "300"]
    assert [t for _, t in watcher.messages("/acknowledge-command")] == ["ref-4"]
    assert len([line for line in agent.output().split("\n") if "Parser error" in line]) == len(MALFORMED)
    assert "optset" not in events.names("__commandclient__")[:-1]
    con.close()


def test_the_agent_reconnects_after_a_broker_restart(agent, events, watcher, broker):
    con = Console(agent.netns)
    con.greeting()
    register(con, events)
    online(agent, watcher)
    broker.restart()
    harness.wait_until(lambda: len(connects(watcher)) == 2, timeout=20)
    agent.wait_for_line(r"\[notice\] +\w+ Unexpected disconnect from command server: ")
    con.close()


@pytest.mark.parametrize("fault, notice", [
    ("wrong-password", r"Unable to complete connection to command server at 127\.0\.0\.1:8883 with username "
                       r"\w+: Connection Refused: not authorised\.$"),
    ("wrong-ca", r"Unexpected (connection failure from|disconnect from) command server: A TLS error occurred\."),
], ids=["wrong-password", "wrong-ca"])
def test_a_refused_broker_is_retried_at_the_retry_pace(agent, events, watcher, sim, fault, notice):
    sim.set_fault("mqtt", fault, count=0)
    con = Console(agent.netns)
    con.greeting()
    register(con, events)
    agent.wait_for_line(r"\[notice\] +\w+ " + notice)
    sim.clear_requests()
    agent.wait_for_line(r"Command server not reached; asking for connection information again in 1 s$")
    harness.wait_until(lambda: len(sim.requests("mqtt")) >= 2, timeout=10)
    # One download per retry delay (1 s here), not a tight loop.
    time.sleep(3)
    assert 2 <= len(sim.requests("mqtt")) <= 6, sim.requests("mqtt")
    assert connects(watcher) == []
    sim.clear_faults()
    online(agent, watcher)
    assert agent.popen.poll() is None
    con.close()


def test_a_killed_agent_leaves_its_last_will_and_an_orderly_stop_says_goodbye(start_agent, sim, broker, watcher):
    agent = start_agent(config=sim.agent_config, args=FAST)
    ev = Console(agent.netns)
    ev.greeting()
    events = Events(ev)
    con = Console(agent.netns)
    con.greeting()
    public_id = register(con, events)
    first = online(agent, watcher)
    agent.stop(signal.SIGKILL)
    will = watcher.wait_message("/mqtt-connection", after=1)
    assert will == connection_text("agent-disconnect", public_id, random_id(first), lwt=True)

    # Registered at start, the agent connects at once; an orderly stop announces itself.
    again = harness.Agent(agent.netns, agent.data_dir, None, args=FAST)
    try:
        second = online(again, watcher, after=2)
        assert again.stop() == 0
    finally:
        again.stop()
    bye = watcher.wait_message("/mqtt-connection", after=3)
    assert bye == connection_text("agent-disconnect", public_id, random_id(second))
    assert will.replace("mqtt_session.lwt=true\n", "").replace(random_id(first), random_id(second)) == bye


def test_unregistering_stops_the_channel_and_registering_brings_it_back(agent, events, watcher, sim, broker):
    con = Console(agent.netns)
    con.greeting()
    first_id = register(con, events)
    online(agent, watcher)
    sim.clear_requests()
    command(con, "unregister")
    events.wait("unregistered", args=0)
    # The platform closes the account with the registration; the agent does not try again.
    broker.wait_for_line(rf"Client {first_id} disconnected\.$")
    time.sleep(2)
    assert len(connects(watcher)) == 1
    assert sim.requests("mqtt") == []
    sim.clear_requests()
    second_id = register(con, events)
    assert second_id != first_id
    text = watcher.wait_message("/mqtt-connection", after=1, timeout=20)
    assert text.startswith(f"event=agent-connect\nagent.public_id={second_id}\n")
    assert len(sim.requests("mqtt")) == 1
    con.close()


def test_the_broker_admits_registered_agents_to_their_own_topics_only(agent, events, watcher, broker):
    con = Console(agent.netns)
    con.greeting()
    public_id = register(con, events)
    online(agent, watcher)
    ca = os.path.join(broker.sim.state_dir, "broker", "broker-ca.crt")
    base = ["stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", "8883", "--cafile", ca, "-t", "/agents/#", "-v", "-d"]
    anonymous = agent.netns.run(base + ["-C", "1", "-W", "5"], capture_output=True, text=True)
    assert "not authorised" in anonymous.stdout + anonymous.stderr
    probe = harness.Process(agent.netns.popen(base + ["-i", "probe", "-u", public_id, "-P", MQTT_PASSWORD],
                                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
    try:
        probe.wait_for_line(r"^Subscribed \(mid: 1\)")
        assert broker.tool("raw", "someoneelse", "/dump-status", "not yours", "--qos", "1").returncode == 0
        assert broker.tool("raw", public_id, "/dump-status", "yours", "--qos", "1").returncode == 0
        probe.wait_for_line(rf"^/agents/{public_id}/dump-status yours$")
        assert not probe.has_line("not yours")
    finally:
        probe.stop()
    con.close()


def test_the_broker_password_reaches_no_log_line_or_event_at_any_level(start_agent, sim, broker, watcher):
    agent = start_agent(config=sim.agent_config, args=FAST + ["--log-level=9"])
    ev = Console(agent.netns)
    ev.greeting()
    events = Events(ev)
    con = Console(agent.netns)
    con.greeting()
    public_id = register(con, events)
    online(agent, watcher)
    assert broker.tool("command", public_id, "__commandclient__", "reconnect").returncode == 0
    online(agent, watcher, after=2)
    agent.stop()
    assert agent.has_line(r"on_log: 16 Client \w+ sending CONNECT$"), "the library's own lines are logged"
    assert events.wait("mqttconfigdownloaded", args=5)[1][4] == "****"
    for text in (agent.output(), events.text()):
        assert MQTT_PASSWORD not in text
    con.close()


def test_configurations_go_to_their_receivers_and_a_missing_one_is_logged(agent, events, watcher, broker):
    con = Console(agent.netns)
    con.greeting()
    public_id = register(con, events)
    online(agent, watcher)
    assert broker.tool("raw", public_id, "/execute-config", "device settings").returncode == 0
    agent.wait_for_line(r"Received config to execute from command server$")
    # This agent has no device-configuration component: the routing reports it.
    agent.wait_for_line(r'Command for unknown component "config": execute$')
    assert broker.tool("raw", public_id, "/execute-logging-config", "").returncode == 0
    agent.wait_for_line(r"\[  info\] +\w+ Ignoring empty logging config$")
    assert broker.tool("raw", public_id, "/execute-logging-config", "hash,{\"devices\":[]}").returncode == 0
    agent.wait_for_line(r'info\.json=\{"devices":\[\]\}$')
    agent.wait_for_line(r"Ignoring log config - hash mismatch$")
    con.close()


@pytest.fixture
def socks(netns):
    process = harness.Process(netns.popen(["microsocks", "-i", "127.0.0.1", "-p", "1080", "-u", "fenlo", "-P",
                                           "s0cks-s3cret"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                          text=True))
    netns.connect(1080).close()
    yield process
    process.stop()


def test_the_session_goes_through_a_socks5_proxy_with_credentials(start_agent, sim, broker, watcher, socks):
    config = dict(sim.agent_config)
    config.update({"cirrane.fenlo.wan_proxy.type": "socks5", "cirrane.fenlo.wan_proxy.host": "127.0.0.1",
                   "cirrane.fenlo.wan_proxy.port": "1080", "cirrane.fenlo.wan_proxy.authtype": "basic",
                   "cirrane.fenlo.wan_proxy.username": "fenlo", "cirrane.fenlo.wan_proxy.password": "s0cks-s3cret"})
    agent = start_agent(config=config, args=FAST + ["--log-level=9"])
    ev = Console(agent.netns)
    ev.greeting()
    events = Events(ev)
    con = Console(agent.netns)
    con.greeting()
    register(con, events)
    online(agent, watcher)
    agent.wait_for_line(r"Using SOCKS5 proxy 127\.0\.0\.1:1080 with username fenlo$")
    socks.wait_for_line(r"connected to 127\.0\.0\.1:8883$")
    agent.stop()
    assert "s0cks-s3cret" not in agent.output()
    con.close()
