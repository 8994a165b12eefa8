"""The agent's TCP command interface on 127.0.0.1:9240, spoken to over real sockets."""

import os
import re
import threading
import time

import pytest

import harness

from console import HELP_LINES, VERSION_LINE, Console

EVENT_LINE = re.compile(r'^110 "([^"]*)" "([^"]*)"$')


@pytest.fixture
def agent(start_agent):
    agent = start_agent()
    agent.wait_for_line(r"\[  info\] +[0-9a-f]+ TCP interface listening on 127\.0\.0\.1:9240$")
    yield agent
    # Whatever the clients did, the agent still stops in order.
    assert agent.stop() == 0


def read_until(console, wanted):
    """Lines up to and including `wanted`, skipping nothing."""
    lines = []
    while not lines or lines[-1] != wanted:
        lines.append(console.read_line())
    return lines


def read_event(console, component, event, arguments):
    """The 110 line and its `arguments` 111 lines of the next such event. Other events are passed
    over; any other line fails."""
    while True:
        line = console.read_line()
        if line.startswith("111 "):
            continue
        match = EVENT_LINE.match(line)
        assert match, f"expected an event line, got {line!r}"
        if match.groups() == (component, event):
            return [line] + console.read_lines(arguments)


def test_a_new_client_gets_exactly_the_version_and_the_hint(agent):
    client = Console(agent.netns)
    version, hint = client.greeting()
    assert VERSION_LINE.match(version), version
    assert hint == "103 Type HELP for help"
    assert client.replies("") == []


def test_help_lists_the_commands_and_the_visible_components(console):
    assert console.replies("HELP") == HELP_LINES
    assert console.replies("HELP HELP") == HELP_LINES


@pytest.mark.parametrize("line, replies", [
    ("HELP CMD", ["103 Sends an command into the application", "103 Syntax: CMD [component] [command]",
                  "103 Example: CMD openvpn start"]),
    ("HELP PASS", ["103 Authorized use of the interface via password", "103 Syntax: PASS [pass]",
                   "103 Example: PASS 1234"]),
    ("HELP STAT", ["103 Sends out the current status of all or the given component",
                   "103 Syntax: STAT [component]?", "103 Example: STAT openvpn"]),
    ("HELP EXIT", ["103 Closes the connection to the server"]),
    ("HELP COMPONENT __tcpinterface__", ["103 Allows access to the agent via TCP interface"]),
    ("HELP COMPONENT nosuch", ["103 The given component could not be found."]),
    ("HELP COMPONENT", ["410 Missing argument: component name"]),
    ("HELP help", ["411 Command help not recognized"]),
])
def test_help_topics(console, line, replies):
    if line == "HELP EXIT":
        console.send_line(line)
        assert console.read_line() == replies[0]
    else:
        assert console.replies(line) == replies


def test_stat_shows_only_components_that_report_a_status(console):
    assert console.replies("STAT") == ["106 apiclient=unregistered", "106 openvpn=inactive"]
    assert console.replies("STAT apiclient") == ["106 apiclient=unregistered"]
    assert console.replies("STAT __tcpinterface__") == []
    assert console.replies("STAT nosuch") == []


@pytest.mark.parametrize("line, reply", [
    ('CMD openvpn "st\\xart"', "410 Command invalid at position 16"),
    ('CMD openvpn "start', "410 Unterminated argument"),
    ('"CMD" openvpn start', "410 Command invalid at position 0"),
    ("CMD\topenvpn start", "410 Command invalid at position 3"),
    ("CMD", "410 Missing argument: component"),
    ("CMD openvpn", "410 Missing argument: command"),
    ("CMD nosuch start", "412 Unrecognized component: nosuch"),
    ("help", "411 Command help not recognized"),
    (" HELP", "411 Command  not recognized"),
    ("PASS 123456", "411 Command PASS not recognized"),
])
def test_bad_lines_are_refused_and_the_connection_stays_usable(console, line, reply):
    assert console.replies(line) == [reply]
    assert console.replies("STAT apiclient") == ["106 apiclient=unregistered"]


def test_an_unknown_command_for_a_hidden_component_reaches_every_client_as_an_event(agent, console):
    other = Console(agent.netns)
    other.greeting()
    assert other.replies("STAT nosuch") == []

    console.send_line("CMD __tcpinterface__ bogus")
    before = read_until(console, "201 Command dispatched")
    assert '110 "__tcpinterface__" "commandinvalid"' not in before
    expected = ['110 "__tcpinterface__" "commandinvalid"', "111 0=bogus", "111 1=Command not recognized"]
    assert read_event(console, "__tcpinterface__", "commandinvalid", 2) == expected
    assert read_event(other, "__tcpinterface__", "commandinvalid", 2) == expected
    agent.wait_for_line(r"\[   err\] +[0-9a-f]+ Unrecognized command: __tcpinterface__ bogus$")


def test_a_quoted_command_with_blanks_is_dispatched_whole(agent, console):
    console.send_line('CMD "__tcpinterface__" "bogus with\\tblanks"')
    read_until(console, "201 Command dispatched")
    assert read_event(console, "__tcpinterface__", "commandinvalid", 2)[1] == "111 0=bogus with\tblanks"


def test_exit_says_bye_and_closes_without_reading_on(agent, console):
    console.send("EXIT\nCMD __tcpinterface__ afterexit\n")
    assert console.read_to_end() == b"102 Bye\r\n"
    later = Console(agent.netns)
    later.greeting()
    later.replies("STAT nosuch")
    assert not agent.has_line(r"command=afterexit")


def test_a_password_is_logged_as_asterisks_only(agent, console):
    assert console.replies("PASS s3cr3t") == ["411 Command PASS not recognized"]
    agent.wait_for_line(r"\[  info\] +[0-9a-f]+ TCP interface client: PASS \*\*\*\*\*\*$")
    assert agent.has_line(r"\[tcp-interface\] R PASS \*\*\*\*\*\*$")
    assert not agent.has_line("s3cr3t")


def test_other_clients_are_served_while_one_floods_without_reading(agent):
    flooder = Console(agent.netns, receive_buffer=4096)
    flooder.send("HELP\n" * 50000 + "EXIT\n")

    other = Console(agent.netns)
    assert VERSION_LINE.match(other.greeting()[0])
    assert other.replies("STAT apiclient") == ["106 apiclient=unregistered"]

    # The flooder's unread replies outgrow what the agent keeps for it; its connection is dropped
    # before the EXIT is answered.
    received = flooder.read_to_end()
    assert b"102 Bye" not in received
    assert other.replies("STAT apiclient") == ["106 apiclient=unregistered"]


def test_a_client_leaving_mid_line_or_with_an_endless_line_does_not_disturb_others(agent):
    leaver = Console(agent.netns)
    leaver.greeting()
    leaver.send('CMD __tcpinterface__ "midline')
    leaver.close()

    endless = Console(agent.netns)
    endless.greeting()
    endless.send("A" * 70000)
    assert endless.read_to_end() == b""

    other = Console(agent.netns)
    other.greeting()
    assert other.replies("STAT apiclient") == ["106 apiclient=unregistered"]
    assert not agent.has_line("command=midline")


def test_without_its_port_the_agent_runs_on_and_takes_the_console_once_the_port_is_free(netns, start_agent):
    taken = netns.listen(9240)
    agent = start_agent(args=["--delay=console_retry=1", "--log-level=7"])
    agent.wait_for_line(r"\[   err\] +[0-9a-f]+ Console port 127\.0\.0\.1:9240 is not available \(is another agent "
                        r"running\?\); running without the console, trying again every 1 s$")
    # Logging goes on: pull applications and devices can still push.
    agent.wait_for_line(r"Push interface listening on 0\.0\.0\.0:9230$")
    netns.connect(9230).close()
    # Tried again, and told at err only once.
    agent.wait_for_line(r"\[ debug\] +[0-9a-f]+ .*Could not listen on 127\.0\.0\.1:9240: Address already in use \(98\)$")
    assert len(re.findall(r"\[   err\] +[0-9a-f]+ Could not listen on 127\.0\.0\.1:9240: Address already in use \(98\)\n",
                          agent.output() + "\n")) == 1
    taken.close()
    agent.wait_for_line(r"\[notice\] +[0-9a-f]+ TCP interface listening on 127\.0\.0\.1:9240$")
    result = netns.run([harness.binary("fenloctl"), "--status", "--brief"], capture_output=True, text=True, timeout=30)
    assert (result.returncode, result.stdout, result.stderr) == (0, "apiclient=unregistered\nopenvpn=inactive\n", "")
    assert agent.stop() == 0


# --- who may connect, and how much the console holds -------------------------------------------

CLIENT_AS = r"""
import socket, sys
s = socket.create_connection(("127.0.0.1", 9240), timeout=10)
s.sendall(b"STAT\n")
data = b""
while True:
    chunk = s.recv(4096)
    if not chunk or b"103 Type HELP" in data + chunk:
        data += chunk
        break
    data += chunk
sys.stdout.write(data.decode())
"""


def console_as(netns, uid):
    """What a client running as `uid` reads on connecting and sending STAT."""
    result = netns.run(["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "/usr/bin/python3", "-c",
                        CLIENT_AS], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_only_root_the_agents_user_and_the_allowed_group_may_use_the_console(start_agent):
    agent = start_agent()
    agent.wait_for_line(r"TCP interface listening")
    assert console_as(agent.netns, 65534).splitlines() == ["414 Access denied"]
    agent.wait_for_line(r"\[notice\] +\w+ Console connection from 127\.0\.0\.1:\d+ refused: user 65534 may not use the "
                        r"console$")
    assert console_as(agent.netns, 0).startswith("101 ")
    assert agent.stop() == 0

    # The group of user 65534 ("nogroup") admitted by configuration.
    admitted = start_agent(config={"cirrane.fenlo.tcp_interface.allowed_group": "65534"}, ns=agent.netns)
    admitted.wait_for_line(r"TCP interface listening")
    assert console_as(admitted.netns, 65534).startswith("101 ")


@pytest.mark.parametrize("setting, admitted", [("on", False), ("off", True), ("no", False)])
def test_the_owner_check_is_turned_off_only_explicitly_and_loudly(start_agent, setting, admitted):
    agent = start_agent(config={"cirrane.fenlo.console.owner_check": setting})
    agent.wait_for_line(r"TCP interface listening")
    reply = console_as(agent.netns, 65534)
    assert reply.startswith("101 ") if admitted else reply.splitlines() == ["414 Access denied"]
    warned = "Console owner check is off: any local process may use the console" in agent.output()
    assert warned == admitted


FLOOD_AS = r"""
import socket, sys
for _ in range(int(sys.argv[1])):
    s = socket.create_connection(("127.0.0.1", 9240), timeout=10)
    while s.recv(4096):
        pass
    s.close()
"""


def connect_many_as(netns, uid, count):
    """Connects `count` times one after another as `uid`, each time reading until the agent closes."""
    result = netns.run(["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "/usr/bin/python3", "-c",
                        FLOOD_AS, str(count)], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr


def test_a_flood_of_refused_connections_is_summed_up_in_a_few_lines(agent):
    connect_many_as(agent.netns, 65534, 1500)
    held = [Console(agent.netns) for _ in range(64)]
    for c in held:
        c.greeting()
    connect_many_as(agent.netns, 0, 1500)
    for c in held:
        c.close()
    # What is still being summed up is reported when the agent stops.
    assert agent.stop() == 0
    lines = [line for line in agent.output().splitlines() if re.search(r" Console (connection from .* )?refused", line)]
    assert len(lines) <= 4, lines[:10]
    denied = over_limit = 0
    for line in lines:
        single = re.search(r"\[notice\] +\w+ Console connection from 127\.0\.0\.1:\d+ refused: (.*)$", line)
        summed = re.search(r"\[notice\] +\w+ Console refused (\d+) more connections: (\d+) access denied, (\d+) with "
                           r"64 clients connected$", line)
        assert single or summed, line
        if single:
            denied += single.group(1) == "user 65534 may not use the console"
            over_limit += single.group(1) == "64 clients are connected"
        else:
            assert int(summed.group(1)) == int(summed.group(2)) + int(summed.group(3)), line
            denied += int(summed.group(2))
            over_limit += int(summed.group(3))
    assert (denied, over_limit) == (1500, 1500)


def peak_rss_kib(agent):
    with open(f"/proc/{agent.popen.pid}/status") as status:
        return int(re.search(r"^VmHWM:\s+(\d+) kB", status.read(), re.M).group(1))


def cpu_seconds(agent):
    with open(f"/proc/{agent.popen.pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_a_command_flood_with_many_idle_clients_stays_bounded(agent):
    sender = Console(agent.netns, timeout=60)
    sender.greeting()
    idle = [Console(agent.netns, receive_buffer=4096) for _ in range(80)]
    received = [0]

    def read_everything():
        while True:
            try:
                chunk = sender.sock.recv(1 << 20)
            except OSError:
                return
            if not chunk:
                return
            received[0] += len(chunk)

    threading.Thread(target=read_everything, daemon=True).start()
    # Each command raises an event of about 2 KB that goes to every client.
    line = f'CMD __tcpinterface__ "bogus {"x" * 2000}"\n'.encode()
    try:
        for _ in range(4000):
            sender.sock.sendall(line)
    except OSError:
        pass  # dropped as a reader that cannot keep up with its own flood
    time.sleep(2)
    assert peak_rss_kib(agent) < 160 * 1024
    output = agent.output()
    assert "refused: 64 clients are connected" in output
    assert re.search(r"Dropping console client 127\.0\.0\.1:\d+", output)
    assert sum(1 for c in idle if c.read_line().startswith("413 ")) == 80 - 63
    for c in idle + [sender]:
        c.close()
    harness.wait_until(lambda: Console(agent.netns).greeting()[0].startswith("101 "), timeout=15)


def test_running_out_of_file_descriptors_neither_spins_nor_floods_the_log(start_agent):
    agent = start_agent(prefix=["prlimit", "--nofile=40"])
    agent.wait_for_line(r"TCP interface listening")
    clients = []
    for _ in range(60):
        try:
            clients.append(Console(agent.netns, timeout=2))
        except OSError:
            break
    agent.wait_for_line(r"Console cannot accept connections: ")
    before = cpu_seconds(agent)
    time.sleep(3)
    assert cpu_seconds(agent) - before < 0.5
    assert len(re.findall(r"Console cannot accept connections", agent.output())) <= 2
    for c in clients:
        c.close()
    # With descriptors free again, new clients are greeted.
    harness.wait_until(lambda: Console(agent.netns).greeting()[0].startswith("101 "), timeout=15)
    assert agent.stop() == 0
