"""The Windows agent under Wine: the MSI from scripts/windows-package installed with msiexec into a
fresh Wine prefix, the service "FenloService" started and stopped through Wine's service manager,
and the agent inside doing its work against the same peers as on Linux (platform simulator over
HTTPS, command and logging brokers), all in one network namespace.

Wine runs headless (no display). Making a prefix takes a while, so a template prefix is made once per
machine outside the checkout and copied for each run. Wine has no event log to read back; its
"eventlog" debug channel traces every ReportEventW, and the service processes write that trace to
the standard error of the Wine command that booted the prefix, which is the test's trace file.

One agent start; the tests run in order on it."""

import fcntl
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

import harness
from broker import Broker, LoggingBroker
from platformsim import PlatformSim
from test_apiclient import COMPANY
from test_logging import ModbusInNamespace, modbus_contents, modbus_device, tag_values

ROOT_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SERVICE = "FenloService"
INSTALL_DIR = ("Program Files", "Vorn", "Fenlo")
PROGRAMS = ("fenlo.exe", "fenloctl.exe", "pullapp-modbus.exe")
PUSH_KEY = "wine-push-key"
LOGGING_CONFIG = json.dumps({"config": "wine-1", "devices": [
    {"id": "c1", "protocol": "custom", "key": PUSH_KEY,
     "variables": [{"id": 1, "address": "level", "typeDesc": "int32"}],
     "tags": [{"id": 1, "variable": 1, "interval": 5, "stableValue": True, "logEvent": "change"}]}]},
    separators=(",", ":"))
pytestmark = pytest.mark.slow


def windows_build_dir():
    return os.environ.get("FENLO_WINDOWS_BUILD_DIR", os.path.join(ROOT_DIR, "build-windows"))


def skip_reason():
    if os.geteuid() != 0:
        return "network namespaces need root"
    for program in ("wine", "wineserver", "wixl", "x86_64-w64-mingw32-strip"):
        if shutil.which(program) is None:
            return f"{program} is not installed (scripts/install-deps installs it)"
    build = windows_build_dir()
    if not any(os.path.isfile(os.path.join(build, sub, "fenlo.exe")) for sub in ("src", ".")):
        return f"no fenlo.exe under {build} (scripts/build-windows builds it)"
    return None


def wine_environment(prefix):
    """Headless: no display, no Mono or Gecko prompts, no menu entries."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(WINEPREFIX=prefix, WINEDEBUG="-all,+eventlog", WINEARCH="win64",
               WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
    return env


def template_prefix():
    """The cached, freshly booted prefix; made once per machine and Wine version, under a lock."""
    version = subprocess.run(["wine", "--version"], capture_output=True, text=True, check=True).stdout.strip()
    cache = os.environ.get("FENLO_WINE_CACHE", "/var/cache/fenlo-wine")
    os.makedirs(cache, exist_ok=True)
    template = os.path.join(cache, "prefix-" + re.sub(r"[^\w.-]", "_", version))
    with open(os.path.join(cache, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.isdir(template):
            staging = tempfile.mkdtemp(prefix="staging-", dir=cache)
            prefix = os.path.join(staging, "prefix")
            env = wine_environment(prefix)
            try:
                subprocess.run(["wineboot", "--init"], env=env, capture_output=True, timeout=600, check=True)
                subprocess.run(["wineserver", "--wait"], env=env, timeout=120, check=True)
                os.rename(prefix, template)
            finally:
                shutil.rmtree(staging, ignore_errors=True)
    return template


class Wine:
    """One prefix copied from the template; every Wine program of it runs in `netns`."""

    def __init__(self, netns, workdir):
        self.netns = netns
        self.workdir = workdir
        self.prefix = os.path.join(workdir, "prefix")
        subprocess.run(["cp", "-a", "--reflink=auto", template_prefix(), self.prefix], check=True)
        self.env = wine_environment(self.prefix)
        self.drive_c = os.path.join(self.prefix, "drive_c")
        self.trace_path = os.path.join(workdir, "wine-trace.txt")
        self.trace = open(self.trace_path, "w")
        # Kept up by the server for the whole run, so the prefix never reboots (and never starts the
        # auto-start service on its own) between commands.
        # Wine's server makes the programs' sockets, so it must live in the namespace too.
        self.netns.run(["wineserver", "--persistent"], env=self.env, check=True)
        # The first program boots the prefix: its standard error becomes the service manager's, and
        # so the services' trace.
        self.netns.run(["wine", "wineboot"], env=self.env, stdout=subprocess.DEVNULL, stderr=self.trace,
                       timeout=120, check=True)

    def run(self, argv, timeout=120, input=None):
        return self.netns.run(["wine"] + list(argv), env=self.env, capture_output=True, text=True,
                              timeout=timeout, input=input)

    def popen(self, argv):
        return self.netns.popen(["wine"] + list(argv), env=self.env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

    def path(self, *parts):
        return os.path.join(self.drive_c, *parts)

    def program(self, name):
        return "C:\\" + "\\".join(INSTALL_DIR + (name,))

    def traced(self):
        with open(self.trace_path, errors="replace") as f:
            return f.read()

    def events(self):
        """The messages the services reported to the event log, in order."""
        return re.findall(r'trace:eventlog:ReportEventW L"(.*)"$', self.traced(), re.M)

    def processes(self):
        """PIDs of the processes running under this prefix."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    environ = f.read().split(b"\0")
            except OSError:
                continue
            if f"WINEPREFIX={self.prefix}".encode() in environ:
                found.append(int(entry))
        return found

    def close(self):
        """Ends the server and with it every program of the prefix, then whatever still lingers."""
        subprocess.run(["wineserver", "--kill"], env=self.env, timeout=60, check=False)
        try:
            harness.wait_until(lambda: not self.processes(), timeout=15)
        except AssertionError:
            for pid in self.processes():
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.trace.close()
        # 700 MB a run: pytest keeps the temporary trees of the last runs. The agent's logs stay.
        for index, directory in enumerate(data_directories(self)):
            if os.path.isdir(os.path.join(directory, "Logs")):
                shutil.copytree(os.path.join(directory, "Logs"), os.path.join(self.workdir, f"agent-logs{index}"),
                                dirs_exist_ok=True)
        shutil.rmtree(self.prefix, ignore_errors=True)


class Fenloctl(harness.Process):
    """fenloctl.exe --interactive under Wine, its output lines collected (the agent's CR LF kept:
    patterns end in \\r?$)."""

    def __init__(self, wine):
        super().__init__(wine.popen([wine.program("fenloctl.exe"), "--interactive"]))

    def type_line(self, line):
        self.popen.stdin.write(line + "\n")
        self.popen.stdin.flush()

    def close(self):
        if self.popen.poll() is None:
            self.popen.stdin.close()
        self.stop()


class Setup:
    def __init__(self, netns, wine, sim, broker, logging_broker, data_dir=None):
        self.netns, self.wine, self.sim = netns, wine, sim
        self.broker, self.logging_broker = broker, logging_broker
        self.data_dir = data_dir
        self.public_id = None

    def log(self):
        """The agent's log files in the data directory, oldest first, as one text."""
        text = ""
        for path in sorted(glob.glob(os.path.join(self.data_dir, "Logs", "*")), key=os.path.getmtime):
            with open(path, errors="replace", newline="") as f:
                text += f.read().replace("\r\n", "\n")
        return text

    def wait_for_log(self, pattern, timeout=30.0):
        regex = re.compile(pattern, re.M)
        try:
            harness.wait_until(lambda: self.data_dir and regex.search(self.log()), timeout, 0.2)
        except AssertionError:
            raise AssertionError(f"no log line matching {pattern!r} in:\n" + (self.log() if self.data_dir else "")
                                 + "\ntrace:\n" + self.wine.traced()[-3000:])
        return self.log()

    def status(self):
        done = self.wine.run([self.wine.program("fenloctl.exe"), "--status", "--brief"], timeout=60)
        assert done.returncode == 0, done.stdout + done.stderr + "\n" + self.log()
        return dict(line.split("=", 1) for line in done.stdout.replace("\r", "").splitlines() if "=" in line)


def registry_string(wine, name, key="HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", required=True):
    found = re.search(rf"^\s+{name}\s+REG_SZ\s*(.*?)\r?$", wine.run(["reg", "query", key, "/v", name]).stdout, re.M)
    assert found or not required, name
    return found.group(1).strip() if found else ""


def data_directories(wine):
    """Where the agent made %ProgramData%\\Vorn\\Fenlo: Wine gives services a ProgramData of its own."""
    found = set()
    for pattern in (("*",), ("users", "*")):
        for conf in glob.glob(wine.path(*pattern, "Vorn", "Fenlo", "fenlo.conf")):
            directory = os.path.dirname(conf)
            if not directory.startswith(wine.path(*INSTALL_DIR)):
                found.add(directory)
    return sorted(found)


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    reason = skip_reason()
    if reason:
        pytest.skip(reason)
    work = tmp_path_factory.mktemp("windows")
    built = subprocess.run([os.path.join(ROOT_DIR, "scripts", "windows-package"), str(work)], capture_output=True,
                           text=True, timeout=300, env=dict(os.environ, FENLO_WINDOWS_BUILD_DIR=windows_build_dir()))
    assert built.returncode == 0, built.stderr
    msi = built.stdout.strip()

    netns = harness.NetNs()
    sim = broker = logging_broker = wine = None
    try:
        sim = PlatformSim(netns, str(work / "platformsim"))
        broker = Broker(netns, sim)
        logging_broker = LoggingBroker(netns, sim)
        wine = Wine(netns, str(work))
        installed = wine.run(["msiexec", "/i", msi, "/qn"], timeout=300)
        assert installed.returncode == 0, installed.stdout + installed.stderr
        yield Setup(netns, wine, sim, broker, logging_broker)
    finally:
        if wine is not None:
            wine.close()
        for peer in (logging_broker, broker, sim):
            if peer is not None:
                peer.stop()
        netns.delete()


def test_the_installer_puts_the_programs_and_the_service_in_place(setup):
    wine = setup.wine
    for name in PROGRAMS + ("fenlo.conf",):
        assert os.path.isfile(wine.path(*INSTALL_DIR, name)), name
    with open(os.path.join(ROOT_DIR, "src", "fenlo.conf")) as f, open(wine.path(*INSTALL_DIR, "fenlo.conf")) as g:
        assert g.read().replace("\r\n", "\n") == f.read()
    key = f"HKLM\\System\\CurrentControlSet\\Services\\{SERVICE}"
    service = wine.run(["reg", "query", key]).stdout
    assert re.search(r"ImagePath\s+REG_\w+\s+\"?C:\\Program Files\\Vorn\\Fenlo\\fenlo\.exe", service), service
    assert re.search(r"Start\s+REG_DWORD\s+0x2$", service, re.M), service  # automatic
    # Installing does not start it: the operator provisions the configuration first.
    assert SERVICE + " started." not in wine.events()
    assert data_directories(wine) == []


def test_the_service_starts_and_the_agent_derives_its_identity_and_answers_the_console(setup):
    wine = setup.wine
    # Provisioned as docs/windows.md tells an operator: the installed default, before the first start.
    with open(wine.path(*INSTALL_DIR, "fenlo.conf"), "a", newline="\r\n") as conf:
        conf.writelines(f"{key}={value}\n" for key, value in setup.sim.agent_config.items())
        # Wine leaves the owning process of every socket in its TCP table at 0, so the console's
        # owner check could never find the client: the administrator's opt-out.
        conf.write("cirrane.fenlo.console.owner_check=off\n")
    started = wine.run(["net", "start", SERVICE])
    assert started.returncode == 0, started.stdout + started.stderr
    harness.wait_until(lambda: SERVICE + " started." in wine.events(), timeout=30)

    try:
        harness.wait_until(lambda: data_directories(wine), timeout=30, interval=0.5)
    except AssertionError:
        raise AssertionError("no data directory; trace:\n" + wine.traced()[-3000:])
    [setup.data_dir] = data_directories(wine)
    setup.wait_for_log(r" Running on device 00:1A:2B:3C:4D:5E$")
    # The console comes up after the device line; on a busy machine not in the same moment.
    text = setup.wait_for_log(r" TCP interface listening on 127\.0\.0\.1:9240$")
    assert re.search(r" Console owner check is off: any local process may use the console$", text, re.M), text
    with open(os.path.join(setup.data_dir, "fenlo.conf")) as f:
        copied = f.read()
    assert setup.sim.entry_point in copied

    status = setup.status()
    assert status["apiclient"] == "unregistered", status
    client = Fenloctl(wine)
    try:
        line = client.wait_for_line(r"^101 ", timeout=30)
        # The device name: the product name and build from Wine's registry, then the agent's name.
        system = f"{registry_string(wine, 'ProductName')}/{registry_string(wine, 'CurrentBuildNumber')}"
        # The firmware's maker and product only when both are there (Wine's are empty): no " /".
        bios = "HKLM\\HARDWARE\\DESCRIPTION\\System\\BIOS"
        maker, product = (registry_string(wine, name, bios, required=False)
                          for name in ("SystemManufacturer", "SystemProductName"))
        if maker and product:
            system += f" {maker}/{product}"
        assert line.startswith(f"101 {system} Fenlo for Windows/1.0.4 (libfenlo/"), line
    finally:
        client.close()


def test_it_registers_over_pinned_https_and_takes_a_command(setup):
    wine = setup.wine
    registered = wine.run([wine.program("fenloctl.exe"), "--register", COMPANY, "--wait", "--timeout", "60"],
                          timeout=120)
    assert registered.returncode == 0, registered.stdout + registered.stderr + setup.log()
    [agent] = setup.sim.agents()
    setup.public_id = agent["publicId"]
    assert agent["deviceId"] == "00:1A:2B:3C:4D:5E"
    kinds = [r["kind"] for r in setup.sim.requests()]
    assert kinds.index("keyupdate") < kinds.index("discovery") < kinds.index("register"), kinds
    # The key the key update pinned, which every later connection is checked against.
    with open(os.path.join(setup.data_dir, "fenlo.ca")) as f:
        assert f.read().startswith("-----BEGIN PUBLIC KEY-----")
    setup.wait_for_log(r"Successfull subscribe to execute-command channel$", timeout=60)
    # The broker account came with a request signed by the agent's new key.
    signed = [r["signed"] for r in setup.sim.requests() if r["kind"] == "mqtt"]
    assert signed and all(signed), setup.sim.requests()

    done = setup.broker.tool("command", setup.public_id, "__commandclient__", "keepalive 120",
                             "--reference", "wine-1", timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith("acknowledged wine-1 in "), done.stdout
    setup.wait_for_log(r"Received command to execute from command server: __commandclient__\.keepalive 120, "
                       r"reference is wine-1")


def test_values_pushed_from_linux_reach_the_logging_broker(setup):
    assert setup.public_id, "not registered"
    watcher = setup.logging_broker.watch(setup.public_id)
    path = os.path.join(os.path.dirname(setup.sim.state_dir), "logging.json")
    try:
        with open(path, "w") as out:
            out.write(LOGGING_CONFIG)
        done = setup.broker.tool("logging-config", setup.public_id, path, "--force", timeout=60)
        assert done.returncode == 0, done.stdout + done.stderr
        setup.wait_for_log(r"Connected to logging server at mqtts://\w+@127\.0\.0\.1:8884/$", timeout=60)

        client = None
        deadline = time.monotonic() + 30
        while client is None:
            sock = setup.netns.connect(9230, timeout=30)
            sock.settimeout(10)
            reader = sock.makefile("r", newline="\n")
            assert reader.readline().startswith("HELO ")
            sock.sendall(f"DEVC c1 {PUSH_KEY}\n".encode())
            reply = reader.readline().strip()
            if reply == "DEVC OK":
                client = sock
            else:  # the configuration may still be on its way into the steward
                sock.close()
                assert time.monotonic() < deadline, reply
                time.sleep(0.5)
        for level in (5, 6, 7):
            client.sendall(f"1={level}\n".encode())
            time.sleep(0.1)
        harness.wait_until(lambda: len(watcher.points("data/ht", device="c1")) >= 3, timeout=30)
        levels = [p["int32"][p["tags"].index(1)] for p in watcher.points("data/ht", device="c1")]
        assert levels[-3:] == [5, 6, 7], levels
        client.close()
    finally:
        watcher.stop()


def send_logging_config(setup, devices, name):
    path = os.path.join(os.path.dirname(setup.sim.state_dir), name + ".json")
    with open(path, "w") as out:
        json.dump({"config": name, "devices": devices}, out, separators=(",", ":"))
    done = setup.broker.tool("logging-config", setup.public_id, path, "--force", timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr


def test_a_pull_application_polls_and_leaves_in_order_when_its_device_goes(setup):
    """pullapp-modbus.exe, found in the program's folder before a program of the same name on the
    system's search path, polls a controller. Removing its device closes the pull application's input,
    on which it leaves by itself within the grace period."""
    assert setup.public_id, "not registered"
    shutil.copy(setup.wine.path(*INSTALL_DIR, "fenloctl.exe"), setup.wine.path("windows", "pullapp-modbus.exe"))
    custom = json.loads(LOGGING_CONFIG)["devices"]
    server = ModbusInNamespace(setup.netns, modbus_contents(-1234))
    watcher = setup.logging_broker.watch(setup.public_id)
    try:
        send_logging_config(setup, custom + [modbus_device()], "wine-2")
        harness.wait_until(lambda: (1, -1234) in tag_values(watcher.points("data/ht", device="plc")), timeout=60)
        assert [p for p in setup.wine.processes() if "pullapp-modbus" in cmdline(p)]

        send_logging_config(setup, custom, "wine-3")
        setup.wait_for_log(r"plc:C:\\Program Files\\Vorn\\Fenlo\\pullapp-modbus\.exe: Stopping \(killed\)$")
        setup.wait_for_log(r"\[pullapp-modbus:plc\] R \[  info\] Asked to stop; exiting$")
        # By itself, within the grace period: ended by the agent, its exit code would be 1.
        text = setup.wait_for_log(r"plc:.*pullapp-modbus\S*: Exit code 0$")
        assert "could not be ended" not in text
        assert not re.search(r"Pullapp .* exited unexpectedly", text), text
        harness.wait_until(lambda: not [p for p in setup.wine.processes() if "pullapp-modbus" in cmdline(p)],
                           timeout=15)
    finally:
        watcher.stop()
        server.stop(signal.SIGKILL)


def test_a_missing_openvpn_is_reported_and_the_agent_goes_on(setup):
    client = Fenloctl(setup.wine)
    try:
        client.wait_for_line(r"^103 Type HELP for help\r?$", timeout=30)
        client.type_line('CMD openvpn "connect"')
        event = client.wait_for_line(r'^110 "openvpn" "openvpnerror"\r?$', timeout=60)
        # Its argument is the line after it.
        at = client.output().split("\n").index(event)
        harness.wait_until(lambda: len(client.output().split("\n")) > at + 1, timeout=10)
        reason = client.output().split("\n")[at + 1].rstrip("\r")
        assert reason.startswith("111 ") and reason.split("=", 1)[1] == "Could not find openvpn in path", repr(client.output())
        client.type_line("STAT apiclient")
        client.wait_for_line(r"^106 apiclient=registered", timeout=30)
    finally:
        client.close()


def test_net_stop_ends_the_agent_in_order(setup):
    wine = setup.wine
    stopped = wine.run(["net", "stop", SERVICE], timeout=120)
    assert stopped.returncode == 0, stopped.stdout + stopped.stderr
    setup.wait_for_log(r" Fenlo exit$", timeout=10)
    events = wine.events()
    assert events.index(SERVICE + " started.") < events.index(SERVICE + " stopped."), events
    harness.wait_until(lambda: not [p for p in wine.processes() if "fenlo.exe" in cmdline(p)], timeout=15)


def test_uninstall_removes_the_programs_and_the_service(setup):
    wine = setup.wine
    removed = wine.run(["msiexec", "/x", os.path.join(os.path.dirname(setup.sim.state_dir), "fenlo.msi"), "/qn"],
                       timeout=300)
    assert removed.returncode == 0, removed.stdout + removed.stderr
    for name in PROGRAMS + ("fenlo.conf",):
        assert not os.path.exists(wine.path(*INSTALL_DIR, name)), name
    assert wine.run(["reg", "query", f"HKLM\\System\\CurrentControlSet\\Services\\{SERVICE}"]).returncode != 0
    # The device's identity and registration stay for a later installation.
    assert os.path.isfile(os.path.join(setup.data_dir, "fenlo.conf"))


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""
