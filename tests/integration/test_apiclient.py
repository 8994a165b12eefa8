"""Registration with the platform: the real agent in a namespace against the platform simulator,
driven through its console, and the events it shows there."""

import os
import re
import stat
import subprocess
import threading
import time

import pytest

import harness
from console import Console
from platformsim import platform_sim  # noqa: F401  (fixture)

COMPANY = "0000-0000-0000-0000-0000"
COMPANY_NAME = "Vorn Test Company"


class Events:
    """The event lines (110 + 111) of one console connection, collected as they arrive."""

    def __init__(self, console):
        self.console = console
        # Quiet stretches are normal here (retry delays); the reader waits until the socket closes.
        console.sock.settimeout(None)
        self.events = []
        self.lines = []
        self._new = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            while True:
                line = self.console.read_line()
                with self._new:
                    self.lines.append(line)
                    match = re.match(r'^110 "([^"]*)" "([^"]*)"$', line)
                    if match:
                        self.events.append((match.group(1), match.group(2), []))
                    elif line.startswith("111 ") and self.events:
                        self.events[-1][2].append(line[4:].split("=", 1)[1])
                    self._new.notify_all()
        except (AssertionError, OSError):
            with self._new:
                self._new.notify_all()

    def wait(self, event, component="apiclient", args=None, timeout=30.0, after=0):
        """The first event of that name (and argument count, when given) from index `after` on;
        returns (index, arguments)."""
        deadline = time.monotonic() + timeout
        with self._new:
            while True:
                for index in range(after, len(self.events)):
                    c, e, a = self.events[index]
                    complete = args is None or len(a) == args
                    # Arguments follow their 110 line at once; a later line means they are all in.
                    settled = index + 1 < len(self.events) or complete
                    if c == component and e == event and settled and complete:
                        return index, list(a)
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"no {component}.{event} in:\n" + "\n".join(self.lines))
                self._new.wait(min(remaining, 0.2))

    def names(self, component="apiclient"):
        with self._new:
            return [e for c, e, _ in self.events if c == component]

    def text(self):
        with self._new:
            return "\n".join(self.lines)


@pytest.fixture
def agent(start_agent, platform_sim):
    return start_agent(config=platform_sim.agent_config, args=["--delay=api_retry=1"])


@pytest.fixture
def events(agent):
    con = Console(agent.netns)
    con.greeting()
    yield Events(con)
    con.close()


def open_consoles(agent):
    """A console for commands and the events of a second one, so that one reader owns each socket."""
    con, watcher = Console(agent.netns), Console(agent.netns)
    con.greeting()
    watcher.greeting()
    return con, Events(watcher)


def replies(console, line):
    """The reply lines to `line`, without the event lines that every client also receives."""
    return [r for r in console.replies(line) if not r.startswith(("110 ", "111 "))]


def command(console, text):
    assert replies(console, f'CMD apiclient "{text}"') == ["201 Command dispatched"]


def conf(agent):
    values = {}
    with open(os.path.join(agent.data_dir, "fenlo.conf")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            values.setdefault(key, []).append(value)
    return values


def register(console, events):
    after = len(events.events)
    command(console, "register " + COMPANY)
    _, args = events.wait("registered", args=2, after=after)
    return args[0]


def test_register_runs_key_update_and_discovery_first_and_stores_the_registration(
        agent, console, events, platform_sim):
    public_id = register(console, events)
    assert events.wait("registered", args=2)[1] == [public_id, COMPANY_NAME]
    # The command channel's requests go on meanwhile: the last event's arguments may be on their way.
    kinds = [args[0] for _, e, args in events.events if e == "apirequestpre" and args]
    # Once registered, the command channel asks for its broker data.
    assert kinds[:3] == ["keyupdate", "discovery", "register"]
    assert set(kinds[3:]) <= {"downloadmqttconfig"}
    assert events.names()[:2] == ["apirequestpre", "apirequestpost"]
    assert "apikeygeneratepre" in events.names() and "apikeygeneratepost" in events.names()

    [registered] = platform_sim.agents()
    assert (registered["publicId"], registered["deviceId"]) == (public_id, harness.DEVICE_ID)
    values = conf(agent)
    assert values["cirrane.agentapi.agent_public_id"] == [public_id]
    assert values["cirrane.agentapi.machine_builder_public_id"] == [COMPANY]
    assert values["cirrane.agentapi.machine_builder_name"] == [COMPANY_NAME]
    assert values["cirrane.agentapi.agent_shared_secret"][0]
    assert values["cirrane.agentapi.agent_key_pair"][0]
    assert replies(console, "STAT apiclient") == ["106 apiclient=registered"]

    # Within a day a second command goes out at once, on the same discovery.
    command(console, "register " + COMPANY)
    index, args = events.wait("apiprotocolexception", args=4)
    assert args == ["register", "1", COMPANY, "Already registered"]
    assert [r["kind"] for r in platform_sim.requests()].count("keyupdate") == 1


def test_company_lookup_and_unregister(agent, console, events, platform_sim):
    command(console, "companylookup " + COMPANY)
    assert events.wait("companylookup", args=2)[1] == [COMPANY, COMPANY_NAME]

    command(console, "unregister")
    assert events.wait("apiprotocolexception", args=3)[1] == ["unregister", "0", "Not yet registered"]

    public_id = register(console, events)
    command(console, "unregister")
    events.wait("unregistered", args=0)
    assert platform_sim.agents() == []
    values = conf(agent)
    for key in ("agent_public_id", "agent_shared_secret", "machine_builder_name", "machine_builder_public_id"):
        assert "cirrane.agentapi." + key not in values
    assert values["cirrane.agentapi.agent_key_pair"][0], "the key pair stays for the next registration"
    assert replies(console, "STAT apiclient") == ["106 apiclient=unregistered"]
    [unregister] = platform_sim.requests("unregister")
    assert unregister["signed"] and unregister["agentId"] == public_id


@pytest.mark.parametrize("text, message", [
    ("register", "Missing parameter company ID"),
    ("companylookup 0000-0000-0000-0000-0001", "Invalid parameter company ID: Check digit invalid"),
    ("register 123", "Invalid parameter company ID: Too short"),
    ("fly", "Command not recognized"),
])
def test_bad_commands_are_refused_without_a_request(console, events, platform_sim, text, message):
    command(console, text)
    assert events.wait("commandinvalid", args=2)[1] == [text, message]
    assert platform_sim.requests() == []


def test_the_pinned_key_is_written_and_enforced(agent, console, events, platform_sim):
    command(console, "companylookup " + COMPANY)
    events.wait("companylookup", args=2)
    ca = open(os.path.join(agent.data_dir, "fenlo.ca")).read()
    assert ca.startswith("-----BEGIN PUBLIC KEY-----\n")
    assert "-----BEGIN CERTIFICATE-----" in ca

    # A key update that pins another key makes the server's own key unacceptable.
    platform_sim.set_fault("keyupdate", "pin-other-key", count=0)
    platform_sim.clear_requests()
    agent.stop()
    agent2 = harness.Agent(agent.netns, agent.data_dir, None, args=["--delay=api_retry=1"])
    try:
        agent2.wait_started()
        con, ev = open_consoles(agent2)
        command(con, "companylookup " + COMPANY)
        _, args = ev.wait("httprequestexception", args=3)
        assert args[0] == "discovery"
        assert args[2].startswith("HTTP Request Error: curl_easy_perform() failed: ")
        # Refused again after the retry delay; the agent never reaches the lookup.
        index, _ = ev.wait("apirequestpre", after=ev.wait("httprequestexception")[0] + 1)
        assert "companylookup" not in ev.names()
        assert not [r for r in platform_sim.requests() if r["kind"] == "discovery"]
        con.close()
        ev.console.close()
    finally:
        agent2.stop()


def test_a_failed_key_update_is_retried_after_the_delay(console, events, platform_sim):
    platform_sim.set_fault("keyupdate", "status500", count=2)
    command(console, "companylookup " + COMPANY)
    assert events.wait("companylookup", args=2)[1] == [COMPANY, COMPANY_NAME]
    failures = [a for _, e, a in events.events if e == "apirequestexception"]
    assert [a[:2] for a in failures] == [["keyupdate", "0"]] * 2
    assert failures[0][2] == "Simulated failure"
    assert [r["kind"] for r in platform_sim.requests()] == [
        "keyupdate", "keyupdate", "keyupdate", "discovery", "companylookup"]


@pytest.mark.parametrize("kind, mode, message", [
    ("discovery", "few-links", "Server did not return enough links (got 3, expected at least 4)"),
    ("discovery", "garbage", "HTTP Request Error: Server returned invalid JSON code: "),
    ("discovery", "wrong-content-type", "Unexpected content type (got text/html"),
])
def test_a_bad_discovery_is_reported_and_retried(console, events, platform_sim, kind, mode, message):
    platform_sim.set_fault(kind, mode, count=1)
    command(console, "companylookup " + COMPANY)
    events.wait("companylookup", args=2)
    failed = [a for _, e, a in events.events if e in ("apirequestexception", "httprequestexception")]
    assert len(failed) == 1 and failed[0][0] == "discovery"
    assert failed[0][2].startswith(message), failed[0][2]


def test_a_missing_link_or_error_envelope_is_reported_and_the_worker_goes_on(console, events, platform_sim):
    platform_sim.set_fault("discovery", "missing-link", count=1)
    command(console, "companylookup " + COMPANY)
    _, args = events.wait("apirequestexception", args=4)
    assert args == ["companylookup", "1", COMPANY, "Attempt to send request without url or link name"]

    platform_sim.set_fault("companylookup", "error-envelope", count=1, status=404, message="No such company")
    command(console, "discovery")
    events.wait("apirequestpost", after=len(events.events))
    command(console, "companylookup " + COMPANY)
    _, args = events.wait("apirequestexception", args=4, after=1 + events.wait("apirequestexception")[0])
    assert args == ["companylookup", "1", COMPANY, "No such company"]
    command(console, "companylookup " + COMPANY)
    assert events.wait("companylookup", args=2)[1] == [COMPANY, COMPANY_NAME]


def test_a_forgotten_agent_is_told_and_unregister_still_clears_its_keys(agent, console, events, platform_sim):
    register(console, events)
    platform_sim.set_fault("mqtt", "forget-agent", count=1)
    command(console, "downloadmqttconfig")
    _, args = events.wait("apiserverdeletedme", args=2)
    assert args == ["downloadmqttconfig", "0"]
    agent.wait_for_line(r"\[  info\] +[0-9a-f]+ The API server no longer recognized this agent$")
    assert replies(console, "STAT apiclient") == ["106 apiclient=deletedfromserver"]

    command(console, "unregister")
    events.wait("unregistered", args=0)
    assert "cirrane.agentapi.agent_public_id" not in conf(agent)
    assert replies(console, "STAT apiclient") == ["106 apiclient=deletedfromserver"]

    # Deleted on the server, the agent may register again.
    register(console, events)
    assert replies(console, "STAT apiclient") == ["106 apiclient=registered"]


def test_downloads_write_their_files_and_the_profile_carries_the_vpn_key(agent, console, events, platform_sim):
    public_id = register(console, events)
    command(console, "downloadmqttconfig")
    _, args = events.wait("mqttconfigdownloaded", args=5)
    assert args[:4] == [public_id, "127.0.0.1", "8883", public_id]
    assert args[4] == "****", "the console never shows the broker password"
    command(console, "downloadmqttlodrinconfig")
    _, args = events.wait("mqttlodrinconfigdownloaded", args=10)
    assert args[4] == "****"
    assert args[5] == f"lodrin/{public_id}/meta"
    command(console, "downloadopenvpnconfig")
    events.wait("openvpnconfigdownloaded", args=0)

    for name in ("fenlo.ccl", "fenlo.ttr", "client.ovpn"):
        path = os.path.join(agent.data_dir, name)
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600, name
    assert open(os.path.join(agent.data_dir, "fenlo.ccl")).read().startswith("-----BEGIN CERTIFICATE-----")
    profile = open(os.path.join(agent.data_dir, "client.ovpn")).read()
    key_block = profile.split("<key>\n", 1)[1].split("</key>\n", 1)[0]
    assert re.fullmatch(r"-----BEGIN RSA PRIVATE KEY-----\n([A-Za-z0-9+/=]{1,64}\n)+"
                        r"-----END RSA PRIVATE KEY-----\n", key_block), key_block
    assert "placeholder" not in profile.lower()


def test_reconnect_abandons_a_stalled_request(agent, console, events, platform_sim):
    command(console, "companylookup " + COMPANY)
    events.wait("companylookup", args=2)
    platform_sim.set_fault("companylookup", "stall", count=1, seconds=120)
    command(console, "companylookup " + COMPANY)
    events.wait("apirequestpre", after=events.wait("companylookup")[0] + 1)
    platform_sim.wait_for_line(r"companylookup.*stall|stall.*companylookup")
    command(console, "reconnect")
    _, args = events.wait("httprequestexception", args=4, timeout=20)
    assert args[:3] == ["companylookup", "1", COMPANY]
    assert args[3].startswith("HTTP Request Error: curl_easy_perform() failed: ")
    agent.wait_for_line(r"\[  info\] +[0-9a-f]+ Cancelling API request$")


@pytest.fixture
def proxy(netns, tmp_path):
    os.chmod(tmp_path, 0o755)
    config = tmp_path / "tinyproxy.conf"
    config.write_text("Port 8888\nListen 127.0.0.1\nTimeout 60\nBasicAuth fenlo pr0xy-s3cret\n"
                      "ConnectPort 8443\nLogLevel Info\nMaxClients 20\n")
    process = harness.Process(netns.popen(["tinyproxy", "-d", "-c", str(config)], stdout=subprocess.PIPE,
                                          stderr=subprocess.STDOUT, text=True))
    try:
        process.wait_for_line(r"listening on fd")
        yield process
    finally:
        process.stop()


def test_requests_go_through_an_http_proxy_with_basic_authentication(start_agent, platform_sim, proxy):
    config = dict(platform_sim.agent_config)
    config.update({"cirrane.fenlo.wan_proxy.type": "http", "cirrane.fenlo.wan_proxy.host": "127.0.0.1",
                   "cirrane.fenlo.wan_proxy.port": "8888", "cirrane.fenlo.wan_proxy.authtype": "basic",
                   "cirrane.fenlo.wan_proxy.username": "fenlo", "cirrane.fenlo.wan_proxy.password": "pr0xy-s3cret"})
    agent = start_agent(config=config, args=["--delay=api_retry=1"])
    con, events = open_consoles(agent)
    register(con, events)
    proxy.wait_for_line(r"Established connection to host \"127\.0\.0\.1\"")
    assert not proxy.has_line(r"Proxy authentication required|auth fail"), proxy.output()
    agent.wait_for_line(r"Using proxy string http://127\.0\.0\.1:8888$")
    assert "pr0xy-s3cret" not in agent.output()
    con.close()
    events.console.close()


def test_no_secret_reaches_a_log_line_or_an_event_line(agent, console, events, platform_sim):
    public_id = register(console, events)
    for kind in ("downloadmqttconfig", "downloadmqttlodrinconfig", "downloadopenvpnconfig"):
        command(console, kind)
    events.wait("openvpnconfigdownloaded", args=0)
    events.wait("mqttlodrinconfigdownloaded", args=10)
    values = conf(agent)
    secrets = [values["cirrane.agentapi.agent_shared_secret"][0], values["cirrane.agentapi.agent_key_pair"][0],
               platform_sim.app_shared_secret, "platformsim-mqtt-password"]
    key_lines = [line for line in open(os.path.join(agent.data_dir, "client.ovpn")).read().split("<key>\n")[1]
                 .split("\n") if line and not line.startswith("-----")]
    secrets += key_lines[:3]
    agent.stop()
    logs = agent.output() + "\n" + events.text() + "\n" + platform_sim.output()
    for secret in secrets:
        assert secret and secret not in logs


def test_a_missing_entry_point_is_reported_and_the_agent_still_stops(start_agent):
    agent = start_agent(config={"cirrane.agentapi.application_public_id": "APP",
                                "cirrane.agentapi.application_shared_secret": "x"},
                        args=["--delay=api_retry=1"])
    con, events = open_consoles(agent)
    command(con, "companylookup " + COMPANY)
    first, args = events.wait("apirequestexception", args=3)
    assert args == ["keyupdate", "0", "API entry point missing from config file"]
    events.wait("apirequestexception", args=3, after=first + 1)
    assert agent.stop() == 0
    assert agent.has_line(r"Fenlo exit$")


def err_lines(agent, text):
    return [line for line in agent.output().splitlines() if re.search(r"\[   err\] +\w+ " + re.escape(text), line)]


def test_a_missing_entry_point_is_logged_once_at_err(start_agent):
    agent = start_agent(config={"cirrane.agentapi.application_public_id": "APP",
                                "cirrane.agentapi.application_shared_secret": "x"},
                        args=["--delay=api_retry=1"])
    con, events = open_consoles(agent)
    command(con, "companylookup " + COMPANY)
    first, _ = events.wait("apirequestexception", args=3)
    second, _ = events.wait("apirequestexception", args=3, after=first + 1)
    events.wait("apirequestexception", args=3, after=second + 1)
    assert len(err_lines(agent, "API entry point missing from config file: set "
                                "cirrane.agentapi.entry_point=https://HOST/api/ in fenlo.conf")) == 1, agent.output()
    agent.stop()


def test_an_unreachable_platform_is_logged_once_with_its_url(start_agent):
    agent = start_agent(config={"cirrane.agentapi.entry_point": "https://127.0.0.1:9/api/",
                                "cirrane.agentapi.application_public_id": "APP",
                                "cirrane.agentapi.application_shared_secret": "x"},
                        args=["--delay=api_retry=1"])
    con, events = open_consoles(agent)
    command(con, "companylookup " + COMPANY)
    first, _ = events.wait("httprequestexception", args=3)
    second, _ = events.wait("httprequestexception", args=3, after=first + 1)
    events.wait("httprequestexception", args=3, after=second + 1)
    assert len(err_lines(agent, "Cannot reach the platform at https://127.0.0.1:9/api/: HTTP Request Error: "
                                "curl_easy_perform() failed: ")) == 1, agent.output()
    agent.stop()


def test_an_unusable_answer_is_logged_once_and_its_end_noticed(agent, console, events, platform_sim):
    platform_sim.set_fault("discovery", "garbage", count=3)
    command(console, "companylookup " + COMPANY)
    events.wait("companylookup", args=2)
    assert len(err_lines(agent, "Unusable answer from the platform at " + platform_sim.entry_point)) == 1, \
        agent.output()
    agent.wait_for_line(r"\[notice\] +\w+ The platform at " + re.escape(platform_sim.entry_point) +
                        " answers again$")


# --- a platform that misbehaves ----------------------------------------------------------------


def restarted(agent):
    """The same data directory under a new agent process, whose key update is due again."""
    agent.stop()
    again = harness.Agent(agent.netns, agent.data_dir, None, args=["--delay=api_retry=1"])
    return again.wait_started()


def test_a_registration_carrying_line_breaks_stores_nothing(agent, console, events, platform_sim):
    injected = "Acme\ncirrane.fenlo.wan_proxy.type=http\ncirrane.fenlo.wan_proxy.host=127.0.0.9"
    platform_sim.set_fault("register", "company-name", message=injected)
    command(console, "register " + COMPANY)
    _, args = events.wait("apirequestexception", args=4)
    assert args == ["register", "1", COMPANY, "The platform sent a registration with control characters"]
    agent.wait_for_line(r"\[   err\] +\w+ Registration failed: ")
    text = open(os.path.join(agent.data_dir, "fenlo.conf")).read()
    assert "wan_proxy" not in text and "agent_public_id" not in text

    # Nothing was injected: after a restart the agent reaches the platform directly and registers.
    again = restarted(agent)
    try:
        con, ev = open_consoles(again)
        register(con, ev)
        assert "Using proxy string" not in again.output()
        con.close()
        ev.console.close()
    finally:
        again.stop()


def test_a_refused_key_update_keeps_the_trust_store_and_is_retried(agent, console, events, platform_sim):
    command(console, "companylookup " + COMPANY)
    events.wait("companylookup", args=2)
    ca_path = os.path.join(agent.data_dir, "fenlo.ca")
    ca, conf_before = open(ca_path).read(), conf(agent)

    platform_sim.set_fault("keyupdate", "corrupt-keyupdate", count=1)
    platform_sim.clear_requests()
    again = restarted(agent)
    try:
        con, ev = open_consoles(again)
        command(con, "companylookup " + COMPANY)
        ev.wait("keyupdateexception", args=1)
        assert open(ca_path).read() == ca
        assert conf(again) == conf_before
        # The next attempt, after the retry delay, gets a good document and the lookup goes on.
        assert ev.wait("companylookup", args=2)[1] == [COMPANY, COMPANY_NAME]
        assert [r["kind"] for r in platform_sim.requests()] == ["keyupdate", "keyupdate", "discovery",
                                                                "companylookup"]
        con.close()
        ev.console.close()
    finally:
        again.stop()


def peak_rss_kib(agent):
    with open(f"/proc/{agent.popen.pid}/status") as status:
        return int(re.search(r"^VmHWM:\s+(\d+) kB", status.read(), re.M).group(1))


def test_an_oversized_answer_is_refused_without_taking_memory(agent, console, events, platform_sim):
    platform_sim.set_fault("discovery", "huge-body", count=1, bytes=256 << 20)
    command(console, "companylookup " + COMPANY)
    _, args = events.wait("httprequestexception", args=3)
    assert args == ["discovery", "0", "HTTP Request Error: Response larger than 4194304 bytes refused"]
    assert events.wait("companylookup", args=2)[1] == [COMPANY, COMPANY_NAME]
    assert peak_rss_kib(agent) < 64 * 1024


def test_a_redirect_is_not_followed(agent, console, events, platform_sim):
    platform_sim.set_fault("companylookup", "redirect", count=1)
    command(console, "companylookup " + COMPANY)
    _, args = events.wait("apirequestexception", args=4)
    assert args[:3] == ["companylookup", "1", COMPANY]
    assert platform_sim.state()["redirected"] == 0


def test_a_stop_during_the_key_update_sends_nothing_more(agent, console, events, platform_sim):
    platform_sim.set_fault("keyupdate", "delay", count=1, seconds=3)
    command(console, "register " + COMPANY)
    events.wait("apirequestpre", args=2)
    time.sleep(1)
    agent.popen.send_signal(2)
    assert agent.popen.wait(20) == 0
    harness.wait_until(lambda: platform_sim.requests())
    time.sleep(0.5)
    assert [r["kind"] for r in platform_sim.requests()] == ["keyupdate"]
