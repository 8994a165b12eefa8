"""The Debian package under a real systemd: the built package installed in a Debian 12 container
booted with systemd-nspawn (systemd as its PID 1), then started, watched, killed, frozen and stopped
as systemd and an operator would, with an OpenVPN tunnel through the hardened unit.

The container's root comes from scripts/nspawn-root (debootstrap once per machine, cached outside
the checkout); each run boots an overlay of it, so runs never change the cached root. The container
shares the test's network namespace: the platform simulator and the OpenVPN server run beside it."""

import os
import re
import shutil
import subprocess
import tempfile
import time

import pytest

import harness
import vpnpeers
from conftest import run
from platformsim import PlatformSim
from test_apiclient import COMPANY

ROOT_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
UNIT = "fenlo.service"
# Shortened for the test only: restart pause, watchdog period; a frozen agent is not worth a core.
WATCHDOG_SECONDS = 4
DROP_IN = f"""[Service]
RestartSec=1
WatchdogSec={WATCHDOG_SECONDS}
LimitCORE=0
"""
pytestmark = pytest.mark.slow


def skip_reason():
    if os.geteuid() != 0:
        return "systemd-nspawn and network namespaces need root"
    for program in ("systemd-nspawn", "debootstrap", "nsenter"):
        if shutil.which(program) is None:
            return f"{program} is not installed (scripts/install-deps installs it)"
    if not os.path.exists("/dev/net/tun"):
        return "the kernel offers no /dev/net/tun"
    return None


class Container:
    """A booted container; `inside` runs a program in it (all its namespaces) as root."""

    def __init__(self, root, netns, workdir):
        self.workdir = workdir
        self.merged = os.path.join(workdir, "merged")
        upper, work = os.path.join(workdir, "upper"), os.path.join(workdir, "work")
        for path in (self.merged, upper, work):
            os.makedirs(path)
        # An overlay keeps the cached root as it is; a copy where the file system refuses one.
        overlay = subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                                  f"lowerdir={root},upperdir={upper},workdir={work}", self.merged],
                                 capture_output=True, text=True)
        self.mounted = overlay.returncode == 0
        if not self.mounted:
            subprocess.run(["cp", "-a", root + "/.", self.merged], check=True)
        self.log_path = os.path.join(workdir, "console.log")
        self.log = open(self.log_path, "w")
        # --keep-unit and --register=no: the host has no systemd to give the container a scope.
        # nsenter rather than "ip netns exec", whose fresh /sys would hide the cgroup file systems.
        self.nspawn = subprocess.Popen(
            ["nsenter", f"--net={netns.path}", "systemd-nspawn", "--boot", "--register=no", "--keep-unit", "--quiet", "--console=pipe",
             f"--directory={self.merged}", f"--machine={netns.name}",
             "--capability=CAP_NET_ADMIN", "--bind=/dev/net/tun"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        self.leader = None

    def boot(self, timeout=120.0):
        """Waits until systemd inside has reached its default target."""
        deadline = time.monotonic() + timeout
        while self.leader is None:
            self._check_running()
            leaders = vpnpeers.children_named("systemd", self.nspawn.pid)
            if leaders:
                self.leader = leaders[0]
            elif time.monotonic() > deadline:
                raise AssertionError("the container's systemd did not start:\n" + self.console())
            else:
                time.sleep(0.1)
        state = ""
        while state not in ("running", "degraded"):
            self._check_running()
            state = self.inside(["systemctl", "is-system-running"], check=False).stdout.strip()
            if time.monotonic() > deadline:
                raise AssertionError(f"the container's system is {state!r}:\n" +
                                     self.inside(["systemctl", "--failed", "--no-pager"], check=False).stdout)
            time.sleep(0.2)
        return self

    def _check_running(self):
        if self.nspawn.poll() is not None:
            raise AssertionError(f"systemd-nspawn ended with {self.nspawn.returncode}:\n" + self.console())

    def console(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()[-4000:]

    def inside(self, argv, check=True, input=None, timeout=120):
        result = subprocess.run(["nsenter", "--target", str(self.leader), "--all", "--"] + list(argv),
                                capture_output=True, text=True, input=input, timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError(f"{argv} exited with {result.returncode}:\n{result.stdout}{result.stderr}")
        return result

    def path(self, inner):
        return os.path.join(self.merged, inner.lstrip("/"))

    def close(self):
        if self.leader is not None and self.nspawn.poll() is None:
            self.inside(["systemctl", "poweroff"], check=False, timeout=30)
        try:
            self.nspawn.wait(60)
        except subprocess.TimeoutExpired:
            self.nspawn.kill()
            self.nspawn.wait()
        self.log.close()
        if self.mounted:
            subprocess.run(["umount", self.merged], check=False)
        shutil.rmtree(self.workdir, ignore_errors=True)


def depends(package):
    """The package names in the package's Depends (versions and alternatives dropped)."""
    field = run(["dpkg-deb", "-f", package, "Depends"]).stdout
    return sorted({d.split("|")[0].strip().split(" ")[0] for d in field.split(",") if d.strip()})


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    reason = skip_reason()
    if reason:
        pytest.skip(reason)
    out = tmp_path_factory.mktemp("package")
    built = subprocess.run([os.path.join(ROOT_DIR, "scripts", "package"), str(out)], capture_output=True,
                           text=True, timeout=300, env=dict(os.environ, FENLO_BUILD_DIR=harness.build_dir()))
    assert built.returncode == 0, built.stderr
    package = built.stdout.strip()
    # The first run on a machine makes the root with debootstrap (a few minutes); later runs reuse it.
    made = subprocess.run([os.path.join(ROOT_DIR, "scripts", "nspawn-root")] + depends(package),
                          capture_output=True, text=True, timeout=1800)
    assert made.returncode == 0, made.stderr
    root = made.stdout.strip()

    netns = harness.NetNs()
    work = tmp_path_factory.mktemp("systemd")
    server = vpnpeers.ServerSide(netns, str(work / "server"))
    sim = PlatformSim(netns, str(work / "platformsim"),
                      args=["--openvpn-remote", f"{vpnpeers.SERVER_ADDRESS}:{vpnpeers.VPN_PORT}",
                            "--openvpn-kind", "udp"])
    container = None
    try:
        server.openvpn_server(os.path.join(sim.state_dir, "vpn"))
        # Outside pytest's temporary tree: overlayfs wants a plain directory for its upper layer.
        container = Container(root, netns, tempfile.mkdtemp(prefix="fenlo-nspawn-", dir="/var/tmp"))
        shutil.copy(package, container.path("/root/fenlo.deb"))
        container.boot()
        container.inside(["dpkg", "-i", "/root/fenlo.deb"])
        # Provisioned as docs/operating.md tells an operator: the conffile, before the first start.
        with open(container.path("/etc/fenlo/fenlo.conf"), "a") as conf:
            conf.writelines(f"{key}={value}\n" for key, value in sim.agent_config.items())
        os.makedirs(container.path(f"/etc/systemd/system/{UNIT}.d"))
        with open(container.path(f"/etc/systemd/system/{UNIT}.d/test.conf"), "w") as drop_in:
            drop_in.write(DROP_IN)
        container.inside(["systemctl", "daemon-reload"])
        yield container, server
    finally:
        if container is not None:
            container.close()
        sim.stop()
        server.close()
        netns.delete()


def show(container, *properties):
    result = container.inside(["systemctl", "show", UNIT] + [f"--property={p}" for p in properties])
    return dict(line.split("=", 1) for line in result.stdout.splitlines())


def journal(container, *options):
    return container.inside(["journalctl", "--unit", UNIT, "--output=cat", "--no-pager"] + list(options)).stdout


def wait_for_journal(container, pattern, timeout=30.0, *options):
    regex = re.compile(pattern, re.M)
    deadline = time.monotonic() + timeout
    while True:
        text = journal(container, *options)
        if regex.search(text):
            return text
        if time.monotonic() > deadline:
            raise AssertionError(f"no journal line matching {pattern!r} in:\n{text}")
        time.sleep(0.2)


def interactive(container, *lines):
    """The agent's answers to console lines sent by fenloctl inside the container."""
    return container.inside(["fenloctl", "--interactive"], input="".join(l + "\n" for l in lines) + "EXIT\n").stdout


def processes(container, name):
    return container.inside(["pgrep", "-x", name], check=False).stdout.split()


def restarted(container, before, timeout=40.0):
    """The new main PID once systemd has started the agent again and it is ready."""
    deadline = time.monotonic() + timeout
    while True:
        now = show(container, "MainPID", "ActiveState", "SubState")
        if now["MainPID"] not in ("0", before) and (now["ActiveState"], now["SubState"]) == ("active", "running"):
            return now["MainPID"]
        if time.monotonic() > deadline:
            raise AssertionError(f"not restarted: {now}\n" + journal(container, "--lines=40"))
        time.sleep(0.2)


def test_start_waits_for_the_console_and_the_unit_is_active(setup):
    container, _ = setup
    container.inside(["systemctl", "start", UNIT])
    container.started_at = time.monotonic()
    # systemd waited for the agent's readiness: the console answers at once.
    status = container.inside(["fenloctl", "--status", "--brief"], check=False)
    assert status.returncode == 0, status.stdout + status.stderr
    assert "apiclient=unregistered" in status.stdout
    assert container.inside(["systemctl", "is-active", UNIT]).stdout.strip() == "active"
    unit = show(container, "Type", "WatchdogUSec", "NRestarts")
    assert unit == {"Type": "notify", "WatchdogUSec": f"{WATCHDOG_SECONDS}s", "NRestarts": "0"}


def test_the_journal_has_the_agents_lines_at_their_levels(setup):
    container, _ = setup
    interactive(container, 'CMD openvpn "bogus"')
    text = wait_for_journal(container, r" Unrecognized command: openvpn bogus$")
    assert re.search(r" Running on device 00:1A:2B:3C:4D:5E$", text, re.M), text
    assert re.search(r" TCP interface listening on 127\.0\.0\.1:9240$", text, re.M), text
    errors = journal(container, "--priority=err")
    assert re.search(r" Unrecognized command: openvpn bogus$", errors, re.M), errors
    assert "Running on device" not in errors


def test_openvpn_brings_the_tunnel_up_from_the_hardened_unit(setup):
    container, server = setup
    registered = container.inside(["fenloctl", "--register", COMPANY, "--wait", "--timeout", "60"], check=False)
    assert registered.returncode == 0, registered.stdout + registered.stderr + journal(container)
    interactive(container, 'CMD openvpn "connect"')
    wait_for_journal(container, r" OpenVPN connected to 10\.77\.0\.2, local address: 10\.8\.0\.2$", 60)
    assert server.carries_traffic()
    # OpenVPN inherits nothing that lets it speak to systemd for the agent.
    [pid] = processes(container, "openvpn")
    environment = container.inside(["cat", f"/proc/{pid}/environ"]).stdout.split("\0")
    assert not [v for v in environment if v.startswith(("NOTIFY_SOCKET=", "WATCHDOG_"))], environment
    assert "reception only permitted for main PID" not in journal(container)


def test_a_killed_agent_is_restarted(setup):
    container, _ = setup
    # Through the tests before, at least twice the watchdog period, the agent fed the watchdog.
    time.sleep(max(0.0, container.started_at + 2 * WATCHDOG_SECONDS - time.monotonic()))
    before = show(container, "MainPID", "NRestarts")
    assert before["NRestarts"] == "0"
    container.inside(["kill", "-KILL", before["MainPID"]])
    restarted(container, before["MainPID"])
    assert int(show(container, "NRestarts")["NRestarts"]) == int(before["NRestarts"]) + 1
    wait_for_journal(container, r"Main process exited, code=killed, status=9/KILL")
    # The killed agent's OpenVPN went with it.
    harness.wait_until(lambda: not processes(container, "openvpn"), timeout=10)


def test_a_frozen_agent_is_restarted_by_the_watchdog(setup):
    container, _ = setup
    before = show(container, "MainPID", "NRestarts")
    container.inside(["kill", "-STOP", before["MainPID"]])
    restarted(container, before["MainPID"], timeout=30)
    assert int(show(container, "NRestarts")["NRestarts"]) == int(before["NRestarts"]) + 1
    wait_for_journal(container, r"Watchdog timeout")


def test_stop_ends_the_agent_and_everything_it_started_within_the_limit(setup):
    container, _ = setup
    interactive(container, 'CMD openvpn "connect"')
    harness.wait_until(lambda: processes(container, "openvpn"), timeout=30)
    started = time.monotonic()
    container.inside(["systemctl", "stop", UNIT])
    took = time.monotonic() - started
    unit = show(container, "ActiveState", "Result", "TimeoutStopUSec", "ExecMainStatus")
    assert (unit["ActiveState"], unit["Result"], unit["ExecMainStatus"]) == ("inactive", "success", "0"), unit
    assert unit["TimeoutStopUSec"] == "1min 30s"
    assert took < 90
    assert re.search(r" Fenlo exit$", journal(container, "--lines=20"), re.M)
    assert processes(container, "openvpn") == []
    assert processes(container, "fenlo") == []


def test_the_live_unit_stays_hardened(setup):
    container, _ = setup
    result = container.inside(["systemd-analyze", "security", "--no-pager", UNIT], check=False)
    score = float(re.search(r"Overall exposure level for fenlo\.service: ([0-9.]+)", result.stdout).group(1))
    assert score <= 2.2, result.stdout
