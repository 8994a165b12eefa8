"""fenloctl, the console client, against a listening test peer and against the real agent."""

import re
import subprocess

import pytest

import harness
from conftest import run
from console import HELP_LINES, VERSION_LINE, Fenloctl

USAGE = """Usage: {0} [COMMAND] <ARG> <OPTIONS>

Commands:
  -r [ --register ] arg              register the agent to the platform with 
                                     the given company id
  -u [ --unregister ]                unregister the agent from the platform
  -i [ --interactive ]               open an interactive telnet connection to 
                                     the agent

Connection:
  -a [ --address ] arg (=127.0.0.1)  the agent's address
  -p [ --port ] arg (=9240)          the agent's port

About:
  -h [ --help ]                      print help message

Examples: 
  {0} --register 0000-0000-0000-0000-0000
  {0} --register 0000-0000-0000-0000-0000 --address 127.0.0.1 --port 9240
  {0} --interactive
"""

COMPANY_ID = "0000-0000-0000-0000-0000"


@pytest.fixture
def fenloctl():
    return harness.binary("fenloctl")


def received_by(server):
    """Everything one client sent to `server` before ending its sending side."""
    server.settimeout(30)
    connection, _ = server.accept()
    connection.settimeout(10)
    data = b""
    while True:
        chunk = connection.recv(65536)
        if not chunk:
            break
        data += chunk
    connection.close()
    return data


def test_without_arguments_the_usage_goes_to_standard_error(fenloctl):
    result = run([fenloctl])
    assert (result.returncode, result.stdout, result.stderr) == (1, "", USAGE.format(fenloctl))


@pytest.mark.parametrize("option", ["-h", "--help"])
def test_help_prints_the_usage(fenloctl, option):
    result = run([fenloctl, option])
    assert (result.returncode, result.stdout, result.stderr) == (0, USAGE.format(fenloctl), "")


@pytest.mark.parametrize("args, line", [
    (["--register", COMPANY_ID], f'CMD apiclient "register {COMPANY_ID}"\n'),
    (["-r", 'a"b\\c'], 'CMD apiclient "register a\\"b\\\\c"\n'),
    (["--unregister"], 'CMD apiclient "unregister"\n'),
])
def test_one_shot_commands_send_exactly_one_line(netns, fenloctl, args, line):
    server = netns.listen(9240)
    client = netns.popen([fenloctl] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    received = received_by(server)
    out, err = client.communicate(timeout=30)
    assert (client.returncode, out, err) == (0, "", "")
    assert received.decode() == line


def test_address_and_port_options_choose_the_target(netns, fenloctl):
    server = netns.listen(0)
    port = server.getsockname()[1]
    client = netns.popen([fenloctl, "-u", "--address", "127.0.0.1", "--port", str(port)])
    assert received_by(server) == b'CMD apiclient "unregister"\n'
    assert client.wait(30) == 0


@pytest.mark.parametrize("args, error", [
    (["--register", COMPANY_ID], "connect: Connection refused\n"),
    (["--unregister", "--port", "abc"], "resolve: Service not found\n"),
    (["--interactive", "--port", "abc"], "resolve: Service not found\n"),
    (["--bogus"], "unrecognised option '--bogus'\n"),
])
def test_failures_are_printed_and_exit_with_1(bare_netns, fenloctl, args, error):
    result = bare_netns.run([fenloctl] + args, capture_output=True, text=True, timeout=30, input="")
    assert (result.returncode, result.stdout, result.stderr) == (1, "", error)


def test_interactive_mode_without_an_agent_ends_quietly_with_the_input(bare_netns, fenloctl):
    result = bare_netns.run([fenloctl, "-i"], capture_output=True, text=True, timeout=30, input="HELP\nEXIT\n")
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


@pytest.fixture
def agent(start_agent):
    agent = start_agent()
    agent.wait_for_line(r"TCP interface listening on 127\.0\.0\.1:9240$")
    return agent


def test_register_reaches_the_agent_as_one_received_line(agent, fenloctl):
    result = agent.netns.run([fenloctl, "--register", COMPANY_ID], capture_output=True, text=True, timeout=30)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    pattern = r'\[tcp-interface\] R CMD apiclient "register 0000-0000-0000-0000-0000"$'
    agent.wait_for_line(pattern)
    agent.wait_for_line(r"component=apiclient, command=register 0000-0000-0000-0000-0000, len\(data\)=0$")
    assert len([line for line in agent.output().splitlines() if re.search(pattern, line)]) == 1
    assert len([line for line in agent.output().splitlines() if "[tcp-interface] R " in line]) == 1


def test_interactive_mode_copies_the_agents_lines_unchanged(agent):
    client = Fenloctl(agent.netns, ["--interactive"])
    try:
        client.wait_for(b"103 Type HELP for help\r\n")
        client.type_line("HELP")
        client.wait_for(HELP_LINES[-1].encode() + b"\r\n")
        client.type_line("EXIT")
        client.wait_for(b"102 Bye\r\n")
        # The agent has closed the connection: this line goes nowhere.
        client.type_line("CMD __tcpinterface__ afterexit")
        rc, out, err = client.end_input()
    finally:
        client.kill()
    assert (rc, err) == (0, "")
    lines = out.split(b"\r\n")
    assert VERSION_LINE.match(lines[0].decode()), lines[0]
    assert out[len(lines[0]) + 2:] == (
        b"103 Type HELP for help\r\n" + b"".join(line.encode() + b"\r\n" for line in HELP_LINES) + b"102 Bye\r\n")
    assert not agent.has_line("afterexit")


def test_piped_input_is_answered_before_the_client_ends(agent, fenloctl):
    result = agent.netns.run([fenloctl, "-i"], capture_output=True, timeout=30,
                             input=b"STAT apiclient\nCMD __tcpinterface__ piped\n")
    assert (result.returncode, result.stderr) == (0, b"")
    lines = result.stdout.split(b"\r\n")
    assert VERSION_LINE.match(lines[0].decode()), lines[0]
    assert lines[1:4] == [b"103 Type HELP for help", b"106 apiclient=unregistered", b"201 Command dispatched"]
    # The command's event may still make it out before the agent closes; nothing else may.
    assert all(line[:4] in (b"110 ", b"111 ") for line in lines[4:-1]), lines
    assert lines[-1] == b""
    agent.wait_for_line(r"component=__tcpinterface__, command=piped, len\(data\)=0$")
