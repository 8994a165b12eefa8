"""The VPN tunnel: the agent downloads its profile from the platform simulator, runs OpenVPN (and
stunnel when the profile needs it) against a real OpenVPN server in a second namespace, and the
tunnel carries traffic. Driven through the console, as an operator would."""

import os
import re
import shutil
import signal
import stat

import pytest

import harness
import vpnpeers
from platformsim import PlatformSim
from test_apiclient import open_consoles, register, replies

FAST = ["--delay=api_retry=1", "--delay=openvpn_retry=1", "--delay=openvpn_restart=1"]
TUNNEL_LOCAL = "10.8.0.2"
# A profile that tries to run a program when the tunnel comes up.
HOOK_PROFILE = """client
dev tun
proto udp
remote ${remote_host} ${remote_port}
nobind
remote-cert-tls server
verb 3
script-security 2
up "/usr/bin/touch MARKER"
<ca>
${ca}</ca>
<cert>
${cert}</cert>
<key>
${key}</key>
"""


@pytest.fixture
def server(netns, tmp_path):
    side = vpnpeers.ServerSide(netns, str(tmp_path / "server"))
    yield side
    side.close()


def start_sim(netns, tmp_path, kind="udp", template=None, remote_port=None):
    port = remote_port or (vpnpeers.STUNNEL_PORT if kind == "stunnel" else vpnpeers.VPN_PORT)
    args = ["--openvpn-remote", f"{vpnpeers.SERVER_ADDRESS}:{port}", "--openvpn-kind", kind]
    if template is not None:
        path = tmp_path / "template.ovpn"
        path.write_text(template)
        args += ["--openvpn-template", str(path)]
    return PlatformSim(netns, str(tmp_path / "platformsim"), args=args)


@pytest.fixture
def sims(netns, tmp_path):
    started = []

    def start(**kwargs):
        sim = start_sim(netns, tmp_path, **kwargs)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


def vpn_dir(sim):
    return os.path.join(sim.state_dir, "vpn")


def openvpn(con, text):
    assert replies(con, f'CMD openvpn "{text}"') == ["201 Command dispatched"]


def status(con):
    return replies(con, "STAT openvpn")[0].split("=", 1)[1]


def registered_agent(start_agent, sim, args=(), config=None, env=None):
    conf = dict(sim.agent_config)
    conf.update(config or {})
    agent = start_agent(config=conf, args=FAST + list(args), env=env)
    con, events = open_consoles(agent)
    register(con, events)
    return agent, con, events


def openvpn_children(agent):
    return vpnpeers.children_named("openvpn", agent.popen.pid)


def assert_no_secret_shown(agent, events, secrets):
    profile = open(os.path.join(agent.data_dir, "client.ovpn")).read()
    key = profile.split("<key>\n")[1].split("</key>")[0].strip().split("\n")[1]
    for secret in list(secrets) + [key]:
        assert secret not in agent.output()
        assert secret not in events.text()
        for name in ("openvpn", "stunnel4", "stunnel"):
            for pid in vpnpeers.children_named(name, agent.popen.pid):
                assert not any(secret in arg for arg in vpnpeers.command_line(pid))


def test_connect_carries_traffic_and_disconnect_stops_openvpn(start_agent, server, sims, tmp_path, netns):
    marker = tmp_path / "hook-ran"
    sim = sims(template=HOOK_PROFILE.replace("MARKER", str(marker)))
    server.openvpn_server(vpn_dir(sim))
    agent, con, events = registered_agent(start_agent, sim)

    openvpn(con, "connect")
    events.wait("starting", component="openvpn", args=0)
    _, args = events.wait("connected", component="openvpn", args=2, timeout=30)
    assert args == [TUNNEL_LOCAL, vpnpeers.SERVER_ADDRESS]
    # The console may hear the event before the component has taken it.
    harness.wait_until(lambda: status(con) == "connected")
    assert server.carries_traffic()

    # The downloaded profile may not run programs; the management port wants a password.
    agent.wait_for_line(r'Ignoring profile option "up": it runs programs')
    assert not marker.exists()
    [pid] = openvpn_children(agent)
    argv = vpnpeers.command_line(pid)
    assert argv[1:6] == ["--config", "client.ovpn", "--management", "127.0.0.1", "7505"]
    password_file = argv[6]
    assert stat.S_IMODE(os.stat(password_file).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(os.path.join(agent.data_dir, "client.ovpn")).st_mode) == 0o600
    agent.wait_for_line(r"\[openvpn-maniface\] W \*{32}$")
    agent.wait_for_line(r"\[openvpn-maniface\] R ENTER PASSWORD:SUCCESS: password is correct$")
    assert_no_secret_shown(agent, events, [open(password_file).read().strip()])

    openvpn(con, "disconnect")
    events.wait("stopping", component="openvpn", args=0)
    harness.wait_until(lambda: not openvpn_children(agent))
    assert status(con) == "inactive"
    assert not os.path.exists(password_file)
    assert not server.carries_traffic(timeout=1)


def test_autoconnect_brings_the_tunnel_up_after_a_restart(start_agent, server, sims, netns):
    sim = sims()
    server.openvpn_server(vpn_dir(sim))
    agent, con, events = registered_agent(start_agent, sim)
    openvpn(con, "autoconnect on")
    _, args = events.wait("optset", component="openvpn", args=3)
    assert args == ["autoconnect", "on", "ok"]
    con.close()
    events.console.close()
    assert agent.stop() == 0

    again = harness.Agent(netns, agent.data_dir, args=FAST).wait_started()
    try:
        again.wait_for_line(r"OpenVPN connected to 10\.77\.0\.2, local address: 10\.8\.0\.2", timeout=30)
        assert server.carries_traffic()
    finally:
        assert again.stop() == 0
    assert not openvpn_children(again)


def test_a_lost_server_means_reconnecting_then_connected_when_it_is_back(start_agent, server, sims):
    sim = sims()
    vpn = server.openvpn_server(vpn_dir(sim))
    agent, con, events = registered_agent(start_agent, sim)
    openvpn(con, "connect")
    first, _ = events.wait("connected", component="openvpn", args=2, timeout=30)

    vpn.stop(signal.SIGKILL)
    lost, _ = events.wait("reconnecting", component="openvpn", args=0, after=first, timeout=20)
    server.openvpn_server(vpn_dir(sim))
    _, args = events.wait("connected", component="openvpn", args=2, after=lost, timeout=40)
    assert args == [TUNNEL_LOCAL, vpnpeers.SERVER_ADDRESS]
    agent.wait_for_line(r"OpenVPN reconnecting \(")


def test_without_a_server_the_connection_times_out_and_openvpn_is_restarted(start_agent, server, sims):
    sim = sims()
    agent, con, events = registered_agent(start_agent, sim, args=["--delay=openvpn_connect=2"])
    openvpn(con, "connect")
    first, _ = events.wait("starting", component="openvpn", args=0)
    agent.wait_for_line(r"OpenVPN connection timeout \(have been trying for [0-9]+ seconds\)", timeout=20)
    agent.wait_for_line(r"OpenVPN shut down via signal|Terminating OpenVPN forcefully")
    agent.wait_for_line(r"\[openvpn-maniface\] W signal SIGTERM$")
    events.wait("starting", component="openvpn", args=0, after=first + 1, timeout=20)
    assert status(con) == "connecting"


def port_taken(netns, tmp_path):
    listener = netns.listen(7505)
    return {}, {}, lambda: listener.close()


def without_program(names):
    def setup(netns, tmp_path):
        bin_dir = tmp_path / "bin"
        bin_dir.mkdir()
        os.symlink(shutil.which("ip"), bin_dir / "ip")  # runs the agent in its namespace
        for program in ("openvpn", "stunnel4", "stunnel"):
            if program not in names:
                os.symlink(f"/usr/sbin/{program}" if program == "openvpn" else f"/usr/bin/{program}",
                           bin_dir / program)
        return {"PATH": str(bin_dir)}, {}, None
    return setup


def profile(text):
    def setup(netns, tmp_path):
        return {}, {"template": text}, None
    return setup


@pytest.mark.parametrize("case, setup, kind, line", [
    ("openvpn missing", without_program({"openvpn"}), "udp", "Could not find openvpn in path"),
    ("stunnel missing", without_program({"stunnel4", "stunnel"}), "stunnel",
     "OpenVPN needs stunnel, which could not be started"),
    ("management port taken", port_taken, "udp", "Failed to start OpenVPN; port 7505 is already in use."),
    ("profile without remote", profile("client\ndev tun\nproto udp\n<key>\n</key>\n"), "udp",
     "OpenVPN profile has no remote line"),
    ("garbage profile", profile("<html><body>502 Bad Gateway</body></html>\n"), "udp",
     "OpenVPN profile has no remote line"),
])
def test_a_run_that_cannot_work_is_reported_and_the_console_keeps_serving(start_agent, sims, netns, tmp_path,
                                                                          case, setup, kind, line):
    env, sim_args, cleanup = setup(netns, tmp_path)
    sim = sims(kind=kind, **sim_args)
    try:
        agent, con, events = registered_agent(start_agent, sim, env=env)
        openvpn(con, "connect")
        _, args = events.wait("openvpnerror", component="openvpn", args=1, timeout=20)
        assert args == [line]
        agent.wait_for_line(r"\[   err\] +\w+ " + line.replace(".", r"\."))
        assert replies(con, "STAT apiclient")[0].startswith("106 apiclient=")
    finally:
        if cleanup:
            cleanup()


PROXIES = {
    "http": {"cirrane.fenlo.wan_proxy.type": "http", "cirrane.fenlo.wan_proxy.port": str(vpnpeers.HTTP_PROXY_PORT),
             "cirrane.fenlo.wan_proxy.authtype": "basic"},
    "socks5": {"cirrane.fenlo.wan_proxy.type": "socks5",
               "cirrane.fenlo.wan_proxy.port": str(vpnpeers.SOCKS_PROXY_PORT),
               "cirrane.fenlo.wan_proxy.authtype": "basic"},
}


def proxy_config(kind, password=vpnpeers.PROXY_PASSWORD):
    config = dict(PROXIES[kind])
    config.update({"cirrane.fenlo.wan_proxy.host": "127.0.0.1", "cirrane.fenlo.wan_proxy.username": vpnpeers.PROXY_USER,
                   "cirrane.fenlo.wan_proxy.password": password})
    return config


# The platform is reached directly; the proxy is there for the tunnel.
DIRECT_API = {"NO_PROXY": "127.0.0.1"}


# stunnel speaks SOCKS only as a server inside TLS, so a stunnel profile cannot go through a
# SOCKS5 proxy; OpenVPN itself can.
@pytest.mark.parametrize("kind, proxy", [("stunnel", None), ("tcp", "http"), ("tcp", "socks5"), ("stunnel", "http")])
def test_tcp_and_stunnel_profiles_connect_directly_or_through_the_proxy(start_agent, server, sims, netns, kind,
                                                                        proxy):
    sim = sims(kind="stunnel" if kind == "stunnel" else "tcp")
    server.openvpn_server(vpn_dir(sim), proto="tcp", local="127.0.0.1" if kind == "stunnel" else None)
    if kind == "stunnel":
        server.stunnel_server(vpn_dir(sim))
    proxy_process = {"http": server.http_proxy, "socks5": server.socks_proxy, None: lambda: None}[proxy]()
    agent, con, events = registered_agent(start_agent, sim, config=proxy_config(proxy) if proxy else None,
                                          env=DIRECT_API)
    openvpn(con, "connect")
    _, args = events.wait("connected", component="openvpn", args=2, timeout=30)
    assert server.carries_traffic()
    # OpenVPN names the peer it talks to: the local stunnel, the proxy or the server.
    assert args == [TUNNEL_LOCAL, "127.0.0.1" if kind == "stunnel" or proxy else vpnpeers.SERVER_ADDRESS]
    if kind == "stunnel":
        events.wait("ready", component="stunnel", args=0)
        conf = os.path.join(agent.data_dir, "stunnel.conf")
        assert stat.S_IMODE(os.stat(conf).st_mode) == 0o600
        assert f"protocolHost = {vpnpeers.SERVER_ADDRESS}:{vpnpeers.STUNNEL_PORT}" in open(conf).read() or not proxy
    if proxy == "http":
        proxy_process.wait_for_line(r'Established connection to host "10\.77\.0\.2"')
    if proxy:
        agent.wait_for_line(r"\[openvpn-maniface\] W password \"(HTTP|SOCKS) Proxy\" \"\*+\"$" if kind == "tcp"
                            else r"Using (HTTP|SOCKS5) proxy 127\.0\.0\.1:")
    assert_no_secret_shown(agent, events, [vpnpeers.PROXY_PASSWORD])
    openvpn(con, "disconnect")
    events.wait("stopping", component="openvpn", args=0)
    harness.wait_until(lambda: not openvpn_children(agent) and not vpnpeers.children_named("stunnel4", agent.popen.pid))


def test_wrong_proxy_credentials_keep_the_tunnel_down(start_agent, server, sims, netns):
    sim = sims(kind="tcp")
    server.openvpn_server(vpn_dir(sim), proto="tcp")
    proxy = server.http_proxy()
    agent, con, events = registered_agent(start_agent, sim, config=proxy_config("http", password="wrong-s3cret"),
                                          env=DIRECT_API)
    openvpn(con, "connect")
    agent.wait_for_line(r"\[openvpn-maniface\] W password \"HTTP Proxy\" \"\*{12}\"$", timeout=20)
    proxy.wait_for_line(r"[Aa]uth|407", timeout=20)
    agent.wait_for_line(r"\[openvpn\] R .*(HTTP proxy|Proxy).*(407|[Aa]uth)", timeout=20)
    assert "connected" not in events.names("openvpn")
    assert status(con) == "connecting"
    assert_no_secret_shown(agent, events, ["wrong-s3cret"])


def test_a_killed_agent_takes_openvpn_and_stunnel_with_it(start_agent, server, sims, netns):
    sim = sims(kind="stunnel")
    server.openvpn_server(vpn_dir(sim), proto="tcp", local="127.0.0.1")
    server.stunnel_server(vpn_dir(sim))
    agent, con, events = registered_agent(start_agent, sim)
    openvpn(con, "connect")
    events.wait("connected", component="openvpn", args=2, timeout=30)
    children = openvpn_children(agent) + vpnpeers.children_named("stunnel4", agent.popen.pid) + \
        vpnpeers.children_named("stunnel", agent.popen.pid)
    assert len(children) == 2
    agent.stop(signal.SIGKILL)
    harness.wait_until(lambda: not any(os.path.exists(f"/proc/{pid}") and
                                       open(f"/proc/{pid}/stat").read().split(") ")[1][0] != "Z"
                                       for pid in children), timeout=5)


def test_an_openvpn_that_ignores_sigterm_is_killed_after_the_grace_period(start_agent, sims, tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    os.symlink(os.path.join(os.path.dirname(os.path.abspath(__file__)), "fakes", "stubborn_openvpn.py"),
               bin_dir / "openvpn")
    os.symlink(shutil.which("ip"), bin_dir / "ip")
    agent, con, events = registered_agent(start_agent, sims(), env={"PATH": str(bin_dir)},
                                          args=["--delay=openvpn_connect=1", "--delay=openvpn_grace=1"])
    openvpn(con, "connect")
    first, _ = events.wait("starting", component="openvpn", args=0)
    agent.wait_for_line(r"OpenVPN connection timeout \(have been trying for 1 seconds\)", timeout=20)
    agent.wait_for_line(r"\[openvpn\] R MANAGEMENT: CMD 'signal SIGTERM'$")
    agent.wait_for_line(r"Terminating OpenVPN forcefully$")
    agent.wait_for_line(r"OpenVPN exited with monitor state WaitingForStarted$")
    events.wait("starting", component="openvpn", args=0, after=first + 1, timeout=20)
    # Stopping and shutting down do not wait for it forever either.
    agent.wait_for_line(r"State: WaitingForStarted$")
    openvpn(con, "disconnect")
    events.wait("stopping", component="openvpn", args=0, timeout=10)
    harness.wait_until(lambda: not openvpn_children(agent) and status(con) == "inactive", timeout=10)
    openvpn(con, "connect")
    events.wait("starting", component="openvpn", args=0, after=events.wait("stopping", component="openvpn")[0])
    con.close()
    events.console.close()
    assert agent.stop(timeout=10) == 0


# Hostile profiles: every line that would run a program or write a file names a path in OUT.
PROFILE_HEAD = "client\ndev tun\nproto udp\nnobind\nremote-cert-tls server\nverb 3\n"
PROFILE_REMOTE = "remote ${remote_host} ${remote_port}\n"
PROFILE_CREDENTIALS = "<ca>\n${ca}</ca>\n<cert>\n${cert}</cert>\n<key>\n${key}</key>\n"
HOSTILE_PROFILES = {
    "quoted names": (PROFILE_REMOTE + '"script-security" 2\n"up" "/usr/bin/touch OUT/up"\n'
                     "'tls-verify' \"/usr/bin/touch OUT/tls-verify\"\n'route-up' '/usr/bin/touch OUT/route-up'\n",
                     ["script-security", "up", "tls-verify", "route-up"]),
    "setenv opt": (PROFILE_REMOTE + 'setenv opt script-security 2\nsetenv opt ipchange "/usr/bin/touch OUT/ipchange"\n'
                   "\"setenv\" opt up '/usr/bin/touch OUT/up'\nsetenv LD_PRELOAD OUT/x.so\n",
                   ["script-security", "ipchange", "up", "setenv"]),
    "files and code": (PROFILE_REMOTE + "replay-persist OUT/replay\nlog OUT/log\nstatus OUT/status 1\nwritepid OUT/pid\n"
                       "engine dynamic\nproviders legacy default\npkcs11-providers OUT/p11.so\n",
                       ["replay-persist", "log", "status", "writepid", "engine", "providers", "pkcs11-providers"]),
    "dashes and case": (PROFILE_REMOTE + "--script-security 2\n--up '/usr/bin/touch OUT/up'\nUP /usr/bin/touch\n"
                        "Script-Security 2\n",
                        ["script-security", "up", "UP", "Script-Security"]),
    "comments and continuation": (PROFILE_REMOTE + "# up /usr/bin/touch OUT/comment\n; script-security 2\n"
                                  "script-security 2 \\\nup \"/usr/bin/touch OUT/continued\"\n",
                                  ["script-security", "up"]),
    "blocks, remote only in a connection": (
        "setenv opt script-security 2\n<up>\n#!/bin/sh\ntouch OUT/up-block\n</up>\n--<tls-verify>\nx\n</tls-verify>\n"
        "<connection>\nremote ${remote_host} ${remote_port}\nup \"/usr/bin/touch OUT/connection\"\n</connection>\n"
        "<ca> up\n",
        ["script-security", "<up>", "<tls-verify>", "up", "<ca>"]),
}


@pytest.mark.parametrize("case", list(HOSTILE_PROFILES))
def test_a_hostile_profile_runs_nothing_and_writes_nothing_yet_the_tunnel_comes_up(start_agent, server, sims, tmp_path,
                                                                                   case):
    outside = tmp_path / "outside"
    outside.mkdir()
    lines, dropped = HOSTILE_PROFILES[case]
    sim = sims(template=PROFILE_HEAD + lines.replace("OUT", str(outside)) + PROFILE_CREDENTIALS)
    server.openvpn_server(vpn_dir(sim))
    agent, con, events = registered_agent(start_agent, sim)
    openvpn(con, "connect")
    _, args = events.wait("connected", component="openvpn", args=2, timeout=30)
    assert args == [TUNNEL_LOCAL, vpnpeers.SERVER_ADDRESS]
    assert server.carries_traffic()
    for name in dropped:
        agent.wait_for_line(r'Ignoring profile option "' + re.escape(name) + '": ')
    assert os.listdir(outside) == []
    written = open(os.path.join(agent.data_dir, "client.ovpn")).read().splitlines()
    assert not [line for line in written if str(outside) in line and line[0] not in "#;"]


def test_allow_scripts_lets_the_profile_run_its_hooks(start_agent, server, sims, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    lines = PROFILE_REMOTE + "script-security 2\n\"up\" \"/usr/bin/touch OUT/up\"\nreplay-persist OUT/replay\n"
    sim = sims(template=PROFILE_HEAD + lines.replace("OUT", str(outside)) + PROFILE_CREDENTIALS)
    server.openvpn_server(vpn_dir(sim))
    agent, con, events = registered_agent(start_agent, sim, config={"cirrane.fenlo.openvpn.allow_scripts": "1"})
    openvpn(con, "connect")
    events.wait("connected", component="openvpn", args=2, timeout=30)
    harness.wait_until(lambda: (outside / "up").exists())
    # Scripts only: a file the profile chooses is still not written.
    agent.wait_for_line(r'Ignoring profile option "replay-persist": ')
    assert os.listdir(outside) == ["up"]


# As operators write stunnel profiles: comments that mention stunnel, and a first server that is
# down, so that OpenVPN falls over to the backup, which stunnel must reach on the backup's host.
STUNNEL_BACKUP_PROFILE = ("# connect to the remote server through stunnel\nclient\ndev tun\nproto tcp-client\nnobind\n"
                          "remote-cert-tls server\nverb 3\nconnect-retry 1 1\n"
                          "remote 127.0.0.1 444 stunnel ; down for maintenance\n"
                          "remote ${remote_host} ${remote_port} stunnel\n" + PROFILE_CREDENTIALS)


def test_a_stunnel_profile_falls_over_to_its_backup_server(start_agent, server, sims):
    sim = sims(kind="stunnel", template=STUNNEL_BACKUP_PROFILE)
    server.openvpn_server(vpn_dir(sim), proto="tcp", local="127.0.0.1")
    server.stunnel_server(vpn_dir(sim))
    agent, con, events = registered_agent(start_agent, sim)
    openvpn(con, "connect")
    _, args = events.wait("connected", component="openvpn", args=2, timeout=45)
    assert args == [TUNNEL_LOCAL, "127.0.0.1"]
    assert server.carries_traffic()
    conf = open(os.path.join(agent.data_dir, "stunnel.conf")).read()
    assert "accept = localhost:1194\nconnect = 127.0.0.1:444\n" in conf
    assert f"accept = localhost:1195\nconnect = {vpnpeers.SERVER_ADDRESS}:{vpnpeers.STUNNEL_PORT}\n" in conf
    openvpn(con, "disconnect")
    events.wait("stopping", component="openvpn", args=0)
