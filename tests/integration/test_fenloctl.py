"""fenloctl, the console client, against a listening test peer and against the real agent."""

import re
import subprocess
import threading

import pytest

import harness
from conftest import run
from console import HELP_LINES, VERSION_LINE, Fenloctl
from platformsim import platform_sim  # noqa: F401  (fixture)

USAGE = """Usage: {0} [COMMAND] <ARG> <OPTIONS>

Commands:
  -r [ --register ] arg              register the agent to the platform with 
                                     the given company id
  -u [ --unregister ]                unregister the agent from the platform
  -i [ --interactive ]               open an interactive telnet connection to 
                                     the agent
  -s [ --status ]                    print what an operator checks first: 
                                     registration, platform, command channel, 
                                     logging broker, VPN and data directory
  -b [ --brief ]                     with status: print only the 
                                     component=state lines, for scripts
  -w [ --wait ]                      with register or unregister: wait for the 
                                     outcome, print it and fail unless it 
                                     succeeded

Connection:
  -a [ --address ] arg (=127.0.0.1)  the agent's address
  -p [ --port ] arg (=9240)          the agent's port
  -t [ --timeout ] arg (=120)        seconds to wait for the outcome or the 
                                     status

About:
  -h [ --help ]                      print help message
  --version                          print the version of fenloctl

Examples: 
  {0} --register 0000-0000-0000-0000-0000
  {0} --register 0000-0000-0000-0000-0000 --address 127.0.0.1 --port 9240
  {0} --interactive
"""

COMPANY_ID = "0000-0000-0000-0000-0000"
COMPANY_NAME = "Vorn Test Company"
AGENT_GREETING = b"101 test agent\r\n103 Type HELP for help\r\n"


@pytest.fixture
def fenloctl():
    return harness.binary("fenloctl")


def received_by(server, greeting=AGENT_GREETING):
    """Everything one client sent to `server`, greeted with `greeting`, before ending its sending side."""
    server.settimeout(30)
    connection, _ = server.accept()
    connection.settimeout(10)
    connection.sendall(greeting)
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


REFUSED = "No agent is listening on 127.0.0.1:9240 (connect: Connection refused)\n"


@pytest.mark.parametrize("args, error", [
    (["--register", COMPANY_ID], REFUSED),
    (["--unregister", "--port", "abc"], "resolve: Service not found\n"),
    (["--interactive", "--port", "abc"], "resolve: Service not found\n"),
    (["--interactive"], REFUSED),
    (["--status"], REFUSED),
    (["--unregister", "--wait"], REFUSED),
    (["--bogus"], "unrecognised option '--bogus'\n"),
])
def test_failures_are_printed_and_exit_with_1(bare_netns, fenloctl, args, error):
    result = bare_netns.run([fenloctl] + args, capture_output=True, text=True, timeout=30, input="")
    assert (result.returncode, result.stdout, result.stderr) == (1, "", error)


def test_version_names_the_client(fenloctl):
    result = run([fenloctl, "--version"])
    assert result.returncode == 0 and re.fullmatch(r"fenloctl \d+\.\d+\.\d+\n", result.stdout), result
    assert result.stderr == ""


@pytest.mark.parametrize("args", [["--register", COMPANY_ID], ["--unregister"], ["--interactive"], ["--status"],
                                  ["--register", COMPANY_ID, "--wait"]])
def test_a_peer_that_does_not_greet_as_the_agent_gets_no_line(netns, fenloctl, args):
    server = netns.listen(0)
    port = server.getsockname()[1]
    received = []
    peer = threading.Thread(target=lambda: received.append(received_by(server, b"SSH-2.0-OpenSSH_9.2\r\n")))
    peer.start()
    result = netns.run([fenloctl, "--port", str(port)] + args, capture_output=True, text=True, timeout=30,
                       input="STAT\n")
    peer.join(30)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f'No agent at 127.0.0.1:{port}: the peer greeted with "SSH-2.0-OpenSSH_9.2".\n'
    assert received == [b""]


def ended_by_itself(client, timeout=15):
    """Exit code, output and error output of a fenloctl that ends without the end of its input."""
    rc = client.popen.wait(timeout)
    client._reader.join(5)
    return rc, client.out, client.popen.stderr.read().decode()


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
        # The agent has closed the connection, which ends the client with its input still open.
        rc, out, err = ended_by_itself(client)
    finally:
        client.kill()
    assert (rc, err) == (0, "")
    lines = out.split(b"\r\n")
    assert VERSION_LINE.match(lines[0].decode()), lines[0]
    assert out[len(lines[0]) + 2:] == (
        b"103 Type HELP for help\r\n" + b"".join(line.encode() + b"\r\n" for line in HELP_LINES) + b"102 Bye\r\n")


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


def test_interactive_mode_ends_when_the_agent_stops(agent):
    client = Fenloctl(agent.netns, ["--interactive"])
    try:
        client.wait_for(b"103 Type HELP for help\r\n")
        assert agent.stop() == 0
        rc, out, err = ended_by_itself(client)
    finally:
        client.kill()
    assert (rc, err) == (0, "")
    assert out.endswith(b"103 Type HELP for help\r\n")


def test_status_prints_the_status_line_of_each_component(agent, fenloctl):
    result = agent.netns.run([fenloctl, "--status", "--brief"], capture_output=True, text=True, timeout=30)
    assert (result.returncode, result.stdout, result.stderr) == (0, "apiclient=unregistered\nopenvpn=inactive\n", "")
    agent.wait_for_line(r"\[tcp-interface\] R STAT$")


def test_status_answers_what_an_operator_asks_first(agent, fenloctl):
    result = agent.netns.run([fenloctl, "--status"], capture_output=True, text=True, timeout=30)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines() == [
        "Registration:    unregistered",
        "Platform:        not asked yet",
        "Command channel: not registered",
        "Logging broker:  not registered; configuration none, 0 devices, pull applications running 0/0; "
        "backlog 0 points",
        "VPN:             inactive",
        "Data directory:  " + agent.data_dir]


def test_a_registered_agent_that_cannot_reach_its_platform_does_not_look_healthy(start_agent, fenloctl):
    agent = start_agent(config={"cirrane.agentapi.entry_point": "https://127.0.0.1:9/api/",
                                "cirrane.agentapi.application_public_id": "APP",
                                "cirrane.agentapi.application_shared_secret": "x",
                                "cirrane.agentapi.agent_public_id": "AGENT1",
                                "cirrane.agentapi.agent_secret": "s"},
                        args=["--delay=api_retry=1", "--delay=command_retry=1"])
    agent.wait_for_line(r"\[   err\] +\w+ Cannot reach the platform at https://127\.0\.0\.1:9/api/: ")
    result = agent.netns.run([fenloctl, "--status"], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "Registration:    registered, public ID AGENT1"
    assert re.fullmatch(r"Platform:        Cannot reach the platform at https://127\.0\.0\.1:9/api/: .+ \(since "
                        r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4}\)", lines[1]), lines
    assert lines[2] == "Command channel: connecting"


@pytest.fixture
def platform_agent(start_agent, platform_sim):
    agent = start_agent(config=platform_sim.agent_config, args=["--delay=api_retry=1"])
    agent.wait_for_line(r"TCP interface listening on 127\.0\.0\.1:9240$")
    return agent


def fenloctl_in(agent, *args):
    result = agent.netns.run([harness.binary("fenloctl")] + list(args), capture_output=True, text=True,
                             timeout=60)
    return result.returncode, result.stdout, result.stderr


def test_wait_reports_the_outcome_of_register_and_unregister(platform_agent, platform_sim):
    assert fenloctl_in(platform_agent, "--unregister", "--wait") == (1, "", "The agent is not registered.\n")

    rc, out, err = fenloctl_in(platform_agent, "--register", COMPANY_ID, "--wait")
    [registered] = platform_sim.agents()
    assert (rc, out, err) == (0, f"Registered as {registered['publicId']} with company {COMPANY_NAME}.\n", "")
    assert fenloctl_in(platform_agent, "-s", "-b") == (0, "apiclient=registered\nopenvpn=inactive\n", "")

    assert fenloctl_in(platform_agent, "-r", COMPANY_ID, "-w") == (
        1, "", "The agent is already registered; unregister it first to register it again.\n")
    assert fenloctl_in(platform_agent, "-u", "-w") == (0, "Unregistered.\n", "")
    assert platform_sim.agents() == []


@pytest.mark.parametrize("company, fault, error", [
    ("0000-0000-0000-0000-0001", None, "The check digit of the company ID is wrong."),
    ("123", None, "The company ID is too short."),
    ("0000-000x-0000-0000-0000", None, "The company ID has the invalid character 'x' at position 8 (counted from 0)."),
    (COMPANY_ID, dict(request="register", mode="error-envelope", status=404, message="No such company"),
     "The platform answered: No such company."),
])
def test_wait_tells_why_a_registration_failed(platform_agent, platform_sim, company, fault, error):
    if fault:
        platform_sim.set_fault(**fault)
    assert fenloctl_in(platform_agent, "--register", company, "--wait") == (1, "", error + "\n")
    assert platform_sim.agents() == []


def test_wait_ends_after_the_timeout_with_the_agents_last_failure(platform_agent, platform_sim):
    platform_sim.set_fault("keyupdate", "status500", count=0)
    assert fenloctl_in(platform_agent, "--register", COMPANY_ID, "--wait", "--timeout", "3") == (
        1, "", "No outcome within 3 s; the agent is still trying, and its last attempt failed: "
               "the platform answered: Simulated failure.\n")
