"""The platform simulator (tools/platformsim) as a peer of the agent: started inside a network
namespace (or on the host), with its control API and the agent configuration that trusts it.

Use it as `PlatformSim(netns, state_dir)` or through the `platform_sim` fixture
(`from platformsim import platform_sim` in a test module), then
`start_agent(config=platform_sim.agent_config)`.
"""

import http.client
import json
import os
import re
import socket
import subprocess

import pytest

import harness

PYTHON = "/usr/bin/python3"
SCRIPT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "tools", "platformsim",
                                      "platformsim.py"))


class PlatformSim(harness.Process):
    """`platformsim.py` with its output (requests on stderr included) collected as lines.

    `netns` None runs it on the host; ports 0 pick free ones."""

    def __init__(self, netns, state_dir, port=8443, control_port=8444, host="127.0.0.1", args=(),
                 timeout=30.0):
        os.makedirs(state_dir, exist_ok=True)
        self.netns = netns
        self.state_dir = state_dir
        self.config_file = os.path.join(state_dir, "agent.conf")
        if os.path.exists(self.config_file):
            os.remove(self.config_file)
        argv = [PYTHON, SCRIPT, "--host", host, "--port", str(port), "--control-port", str(control_port),
                "--state-dir", state_dir, "--write-agent-config", self.config_file] + list(args)
        options = dict(stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        super().__init__(netns.popen(argv, **options) if netns else subprocess.Popen(argv, **options))
        try:
            self.base_url = self.wait_for_line(r"^platformsim listening on https://", timeout).split()[-1]
        except AssertionError:
            self.stop()
            raise
        self.control_port = int(re.search(r"control on http://127\.0\.0\.1:(\d+)", self.output()).group(1))
        self.agent_config = {}
        with open(self.config_file) as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("=")
                self.agent_config[key] = value

    @property
    def entry_point(self):
        return self.base_url + "/api/"

    @property
    def app_shared_secret(self):
        return self.agent_config["cirrane.agentapi.application_shared_secret"]

    def control(self, method, path, body=None):
        """One control-API exchange; returns (status, decoded JSON)."""
        if self.netns:
            sock = self.netns.connect(self.control_port)
        else:
            sock = socket.create_connection(("127.0.0.1", self.control_port), timeout=10)
        conn = http.client.HTTPConnection("127.0.0.1", self.control_port, timeout=10)
        conn.sock = sock
        try:
            payload = json.dumps(body) if body is not None else None
            conn.request(method, path, body=payload, headers={"Content-Type": "application/json"} if payload else {})
            response = conn.getresponse()
            return response.status, json.loads(response.read() or b"null")
        finally:
            conn.close()

    def _ok(self, method, path, body=None):
        status, data = self.control(method, path, body)
        if status != 200:
            raise AssertionError(f"control {method} {path} answered {status}: {data}")
        return data

    def set_fault(self, request, mode, count=1, **extra):
        """`extra`: seconds (delay, stall), status and message (error-envelope, status500)."""
        return self._ok("POST", "/faults", dict(extra, request=request, mode=mode, count=count))

    def clear_faults(self, request=None):
        return self._ok("DELETE", "/faults" + (f"?request={request}" if request else ""))

    def state(self):
        return self._ok("GET", "/state")

    def agents(self):
        return self.state()["agents"]

    def requests(self, kind=None):
        return [r for r in self.state()["requests"] if kind is None or r["kind"] == kind]

    def clear_requests(self):
        return self._ok("DELETE", "/requests")

    def forget_agent(self, public_id):
        """Drops a registration, as the platform does when an agent is deleted there."""
        return self.control("DELETE", f"/agents/{public_id}")[0] == 200


@pytest.fixture
def platform_sim(netns, tmp_path):
    """The simulator on 127.0.0.1:8443 (control 8444) inside `netns`, stopped when the test ends."""
    sim = PlatformSim(netns, str(tmp_path / "platformsim"))
    yield sim
    sim.stop()
