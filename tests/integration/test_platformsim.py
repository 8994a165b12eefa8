"""The platform simulator, driven by a small client that authenticates like the agent."""

import base64
import hashlib
import http.client
import json
import os
import secrets
import ssl
import sys
import urllib.parse

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization

from platformsim import PlatformSim, platform_sim  # noqa: F401 (fixture)

sys.path.append(os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
import keyupdate as ku  # noqa: E402

COMPANY = "0000-0000-0000-0000-0000"


def b64_sha256(data):
    return base64.b64encode(hashlib.sha256(data).digest()).decode("ascii")


class Client:
    """One keep-alive HTTPS connection; `ca_pem` None skips verification, as the key update does."""

    def __init__(self, sim, ca_pem=None, app_secret=None):
        url = urllib.parse.urlsplit(sim.base_url)
        self.base = sim.base_url
        self.app_id = sim.agent_config["cirrane.agentapi.application_public_id"]
        self.app_secret = app_secret or sim.app_shared_secret
        if ca_pem is None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
        else:
            context = ssl.create_default_context(cadata=ca_pem)
        self.conn = http.client.HTTPSConnection(url.hostname, url.port, context=context, timeout=10)

    def send(self, method, path, accept="application/json", body=None, agent=None, headers=()):
        """Returns (status, content type, body bytes); `agent` is (public id, private key)."""
        nonce = secrets.token_hex(5)
        data = json.dumps(body).encode() if body is not None else b""
        head = {
            "Content-Type": "application/json ; charset=utf-8",
            "Dorsal-Version": "1",
            "Accept": accept,
            "Dorsal-Application": f'{self.app_id} nonce="{nonce}", hash="{b64_sha256((nonce + "-" + self.app_secret).encode())}"',
        }
        if agent:
            sign_nonce = secrets.token_hex(6)
            message = f"-\n{sign_nonce}\n{method}\n{self.base}{path}\n{b64_sha256(data) if data else ''}\n"
            head["Authorization"] = (f'Fenlo id="{agent[0]}", ts="-", nonce="{sign_nonce}", '
                                     f'signature="{ku.sign(agent[1], message)}"')
        head.update(headers)
        self.conn.request(method, path, body=data or None, headers=head)
        response = self.conn.getresponse()
        return response.status, response.getheader("Content-Type"), response.read()

    def json(self, *args, **kwargs):
        status, content_type, body = self.send(*args, **kwargs)
        assert content_type == "application/json; charset=utf-8"
        return status, json.loads(body)


def certificate_block(document):
    """(certificate ID, pinned key, certificate PEM, signature, intermediate name, key, root signatures)."""
    lines = [line for line in document.split("\n") if line and not line.startswith("#")]
    start = max(i for i, line in enumerate(lines) if line.startswith("certificate:"))
    value = lambda line: line.partition(":")[2].strip()  # noqa: E731
    cert_id, key = value(lines[start]), value(lines[start + 1])
    end = next(i for i in range(start, len(lines)) if lines[i].startswith("-----END"))
    pem = "\n".join(lines[start + 2:end + 1]) + "\n"
    signature = value(lines[end + 1])
    assert lines[end + 2].startswith("intermediate:") and lines[end + 3].startswith("key:")
    roots = [value(line).split(",", 1) for line in lines[end + 4:]]
    return cert_id, key, pem, signature, value(lines[end + 2]), value(lines[end + 3]), roots


@pytest.fixture(scope="module")
def sim(tmp_path_factory):
    sim = PlatformSim(None, str(tmp_path_factory.mktemp("platformsim")), port=0, control_port=0)
    yield sim
    sim.stop()


@pytest.fixture
def pinned(sim):
    """A client trusting only the certificate the key update pins."""
    status, _, body = Client(sim).send("GET", "/api/", accept="vorn/dorsal-key-update")
    assert status == 200
    return Client(sim, ca_pem=certificate_block(body.decode())[2])


@pytest.fixture
def agent_key():
    return ku.generate_key(2048)


def register(client, key, device="00:1A:2B:3C:4D:5E"):
    return client.json("POST", "/api/agents", body={
        "deviceId": device, "publicKey": ku.public_key_text(key), "machineBuilder": {"publicId": COMPANY}})


def test_key_update_pins_the_presented_certificate_under_the_provisioned_roots(sim):
    client = Client(sim)
    status, content_type, body = client.send("GET", "/api/", accept="vorn/dorsal-key-update",
                                              headers={"Dorsal-KeyUpdateIndex": "0"})
    assert (status, content_type) == (200, "vorn/dorsal-key-update")
    cert_id, key, pem, signature, inter_name, inter_key, signers = certificate_block(body.decode())

    roots = {k.rpartition("keys_root_")[2]: v for k, v in sim.agent_config.items() if "keys_root_" in k}
    valid = {name for name, sig in signers if ku.verify(roots[name], ku.intermediate_message(inter_name, inter_key), sig)}
    assert len(valid) >= 3
    assert ku.verify(inter_key, ku.certificate_message(cert_id, key, pem), signature)
    presented = x509.load_der_x509_certificate(client.conn.sock.getpeercert(binary_form=True))
    assert ku.public_key_text(presented.public_key()) == key == ku.certificate_public_key_text(pem)


def test_discovery_gives_the_four_links_under_the_entry_point(sim, pinned):
    status, answer = pinned.json("GET", "/api/")
    assert (status, answer["type"], answer["status"], answer["data"]) == (200, "Discovery", "success", None)
    api = sim.base_url + "/api"
    assert {link["rel"]: link["href"] for link in answer["links"]} == {
        "MachineBuilder": api + "/machinebuilders/{publicId}",
        "AgentList": api + "/agents",
        "Agent": api + "/agents/{publicId}",
        "AgentConfiguration": api + "/agents/{publicId}/configurations/{configType}",
    }


def test_an_agent_registers_downloads_signed_configurations_and_unregisters(sim, pinned, agent_key):
    status, answer = register(pinned, agent_key)
    assert (status, answer["type"]) == (201, "Agent")
    agent = (answer["data"]["publicId"], agent_key)
    assert answer["data"]["machineBuilder"] == {"publicId": COMPANY, "name": "Vorn Test Company"}
    assert {"publicId": agent[0], "deviceId": "00:1A:2B:3C:4D:5E", "company": COMPANY} in [
        {k: a[k] for k in ("publicId", "deviceId", "company")} for a in sim.agents()]

    status, answer = pinned.json("GET", "/api/agents/me/configurations/mqtt", agent=agent)
    assert (status, answer["type"]) == (200, "MqttConfiguration")
    assert answer["data"]["username"] == agent[0] and answer["data"]["port"] == "8883"
    assert x509.load_pem_x509_certificate(answer["data"]["certauth"].encode())

    vpn_key = ku.generate_key(2048).public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    status, content_type, profile = pinned.send("POST", "/api/agents/me/configurations/openvpn",
                                                body={"rsaPubKey": vpn_key}, agent=agent)
    assert (status, content_type) == (200, "application/x-openvpn-profile")
    lines = profile.decode().split("\n")
    assert lines.index("</key>") - lines.index("<key>") > 2

    status, answer = pinned.json("DELETE", "/api/agents/me", agent=agent)
    assert (status, answer["type"], answer["data"]) == (200, "Null", None)
    assert agent[0] not in [a["publicId"] for a in sim.agents()]
    status, answer = pinned.json("GET", "/api/agents/me/configurations/mqtt-lodrin", agent=agent)
    assert (status, answer["data"]) == (401, [{"message": "Invalid Authorization parameter: id"}])

    assert [r["signed"] for r in sim.requests("unregister")] == [True]
    for secret in (sim.app_shared_secret, "platformsim-mqtt-password"):
        assert secret not in sim.output()


@pytest.mark.parametrize("case, status, data", [
    ("wrong application secret", 401, [{"message": "Invalid Dorsal-Application parameter: hash"}]),
    ("unknown agent", 401, [{"message": "Invalid Authorization parameter: id"}]),
    ("signature by another key", 401, [{"message": "Invalid Authorization parameter: signature"}]),
    ("unknown company", 404, [{"message": "Unknown machine builder"}]),
    ("register without device", 400, [{"message": "This value should not be blank.", "propertyName": "deviceId"}]),
])
def test_refusals_answer_an_error_envelope(sim, pinned, agent_key, case, status, data):
    _, registered = register(pinned, agent_key, device="refusals")
    agent_id = registered["data"]["publicId"]
    mqtt = "/api/agents/me/configurations/mqtt"
    send = {
        "wrong application secret": lambda: Client(sim, app_secret="wrong").json("GET", "/api/"),
        "unknown agent": lambda: pinned.json("GET", mqtt, agent=("abcdefABCDEF", agent_key)),
        "signature by another key": lambda: pinned.json("GET", mqtt, agent=(agent_id, ku.generate_key(2048))),
        "unknown company": lambda: pinned.json("GET", "/api/machinebuilders/0000-0000-0000-0000-0001"),
        "register without device": lambda: pinned.json("POST", "/api/agents", body={
            "publicKey": ku.public_key_text(agent_key), "machineBuilder": {"publicId": COMPANY}}),
    }[case]
    assert send() == (status, {"type": "Error", "status": "error", "data": data})


def test_a_fault_applies_to_its_count_of_requests_then_clears(sim, pinned):
    sim.clear_requests()
    sim.set_fault("discovery", "few-links", count=2)
    counts = [len(pinned.json("GET", "/api/")[1]["links"]) for _ in range(3)]
    assert counts == [3, 3, 4]
    assert [r["fault"] for r in sim.requests("discovery")] == ["few-links", "few-links", None]
    assert sim.control("POST", "/faults", {"request": "mqtt", "mode": "few-links"})[0] == 400


def test_registrations_survive_a_restart(agent_key, tmp_path):
    state = str(tmp_path / "restart")
    first = PlatformSim(None, state, port=0, control_port=0)
    try:
        status, answer = register(Client(first), agent_key, device="restart")
    finally:
        first.stop()
    second = PlatformSim(None, state, port=0, control_port=0)
    try:
        status, answer = Client(second).json("GET", "/api/agents/me/configurations/mqtt",
                                             agent=(answer["data"]["publicId"], agent_key))
        assert (status, answer["type"]) == (200, "MqttConfiguration")
    finally:
        second.stop()


def test_numbered_blocks_after_the_agents_index_precede_the_certificate(tmp_path):
    blocks = os.path.join(os.path.dirname(__file__), "..", "..", "libfenlo", "tests", "data", "keyupdate",
                          "root-update.txt")
    sim = PlatformSim(None, str(tmp_path / "blocks"), port=0, control_port=0, args=["--keyupdate-blocks", blocks])
    try:
        client = Client(sim)
        documents = [client.send("GET", "/api/", accept="vorn/dorsal-key-update",
                                 headers={"Dorsal-KeyUpdateIndex": index})[2].decode() for index in ("", "1")]
    finally:
        sim.stop()
    with open(blocks) as f:
        assert documents[0].index(f.read()) < documents[0].index("\ncertificate:")
    assert "root-update:" not in documents[1] and "\ncertificate:" in documents[1]


def test_inside_a_namespace_the_entry_point_and_control_api_answer(platform_sim, netns):
    assert platform_sim.entry_point == "https://127.0.0.1:8443/api/"
    platform_sim.set_fault("discovery", "status500")
    result = netns.run(["curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", platform_sim.entry_point],
                       capture_output=True, text=True)
    assert result.stdout == "500"
    assert [(r["kind"], r["fault"]) for r in platform_sim.requests()] == [("discovery", "status500")]
