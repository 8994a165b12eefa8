#!/usr/bin/python3
"""A local stand-in for the Cirrane platform's REST API, for tests and for trying the agent.

Serves, over HTTPS with its own self-signed certificate, the signed key-update document that pins
that certificate, discovery links, company lookup, agent registration and unregistration and the
three agent configurations (OpenVPN profile, command broker, logging broker). It checks what the
platform checks: the Dorsal-Application hash, the agent's RSA-PSS signature, the JSON bodies.

A plain-HTTP control API on 127.0.0.1 injects faults and reports the registered agents and the
request log. See README.md beside this file.
"""

import argparse
import base64
import collections
import datetime
import glob
import hashlib
import hmac
import http.server
import ipaddress
import json
import os
import re
import secrets
import select
import signal
import socket
import ssl
import string
import sys
import threading
import time
import traceback
import urllib.parse

_TOOLS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_REPO_DIR = os.path.dirname(_TOOLS_DIR)
if _TOOLS_DIR not in sys.path:
    sys.path.insert(0, _TOOLS_DIR)

import keyupdate as ku  # noqa: E402
from platformsim_broker import BrokerAuth  # noqa: E402

from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402

DEFAULT_APP_PUBLIC_ID = "FenloTestApplication"
DEFAULT_APP_SHARED_SECRET = "platformsim-application-secret"
DEFAULT_KEYS_DIR = os.path.join(_REPO_DIR, "libfenlo", "tests", "data", "keyupdate", "keys")
DEFAULT_COMPANIES = {"0000-0000-0000-0000-0000": "Vorn Test Company"}

KEY_UPDATE_TYPE = "vorn/dorsal-key-update"
JSON_TYPE = "application/json; charset=utf-8"
OPENVPN_TYPE = "application/x-openvpn-profile"

REQUEST_KINDS = ("keyupdate", "discovery", "companylookup", "register", "unregister", "openvpn", "mqtt",
                 "mqtt-lodrin")
FAULT_MODES = ("status500", "garbage", "wrong-content-type", "few-links", "missing-link", "error-envelope",
               "delay", "stall", "forget-agent", "pin-other-key", "huge-body", "redirect", "corrupt-keyupdate",
               "company-name", "wrong-password", "wrong-ca")
# Modes that only make sense for one kind of request.
FAULT_KINDS = {"few-links": ("discovery",), "missing-link": ("discovery",), "pin-other-key": ("keyupdate",),
               "corrupt-keyupdate": ("keyupdate",), "company-name": ("companylookup", "register"),
               "wrong-password": ("mqtt", "mqtt-lodrin"), "wrong-ca": ("mqtt", "mqtt-lodrin")}

REQUEST_LOG_SIZE = 1000
NONCE_MEMORY = 10000
KEEP_ALIVE_IDLE_SECONDS = 120
HANDSHAKE_SECONDS = 10
DEFAULT_STALL_SECONDS = 600

PLACEHOLDER_KEY = """-----BEGIN RSA PRIVATE KEY-----
UExBQ0VIT0xERVIgS0VZIFBMQUNFSE9MREVSIEtFWSBQTEFDRUhPTERFUiBLRVkg
VGhlIGFnZW50IHB1dHMgaXRzIG93biBWUE4gcHJpdmF0ZSBrZXkgaGVyZS4gVGhl
IHBsYXRmb3JtIG5ldmVyIHNlZXMgaXQuIFBMQUNFSE9MREVSIEtFWSBQTEFDRUhP
-----END RSA PRIVATE KEY-----
"""

DEFAULT_OPENVPN_TEMPLATE = """# OpenVPN profile of agent ${publicId}
client
dev tun
proto udp
remote ${remote_host} ${remote_port}
nobind
persist-key
persist-tun
remote-cert-tls server
verb 3
<ca>
${ca}</ca>
<cert>
${cert}</cert>
<key>
${key}</key>
"""

# Profile kinds: the transport a VPN server of the tests offers. "stunnel" wraps OpenVPN's TCP in TLS,
# which the agent unwraps through a local stunnel (the "remote HOST PORT stunnel" line).
OPENVPN_KIND_LINES = {
    "udp": "proto udp\nremote ${remote_host} ${remote_port}\n",
    "tcp": "proto tcp-client\nremote ${remote_host} ${remote_port}\n",
    "stunnel": "proto tcp-client\nremote ${remote_host} ${remote_port} stunnel\n",
}


def openvpn_template(kind):
    return DEFAULT_OPENVPN_TEMPLATE.replace("proto udp\nremote ${remote_host} ${remote_port}\n",
                                            OPENVPN_KIND_LINES[kind])


DAMM = (
    (0, 3, 1, 7, 5, 9, 8, 6, 4, 2),
    (7, 0, 9, 2, 1, 5, 4, 8, 6, 3),
    (4, 2, 0, 6, 8, 7, 1, 3, 5, 9),
    (1, 7, 5, 0, 9, 8, 3, 4, 2, 6),
    (6, 1, 2, 3, 0, 4, 5, 9, 7, 8),
    (3, 6, 7, 4, 2, 0, 9, 5, 8, 1),
    (5, 8, 6, 9, 7, 2, 0, 1, 3, 4),
    (8, 9, 4, 5, 3, 6, 2, 0, 1, 7),
    (9, 4, 3, 8, 6, 1, 7, 2, 0, 5),
    (2, 5, 8, 1, 4, 3, 6, 7, 9, 0),
)

_ALPHANUMERIC = string.ascii_letters + string.digits
_PARAM = re.compile(r'\s*([A-Za-z][A-Za-z0-9_-]*)="([^"]*)"\s*(?:,|$)')


def log(text):
    sys.stderr.write("platformsim: %s\n" % text)
    sys.stderr.flush()


def random_id(length):
    return "".join(secrets.choice(_ALPHANUMERIC) for _ in range(length))


def valid_company_id(company_id):
    """Five dash-separated groups of four digits whose last digit is the Damm check digit."""
    if not re.fullmatch(r"\d{4}-\d{4}-\d{4}-\d{4}-\d{4}", company_id):
        return False
    interim = 0
    for digit in company_id.replace("-", ""):
        interim = DAMM[interim][int(digit)]
    return interim == 0


def parse_params(text):
    """`name="value", ...` parameters of an authentication header, or None when malformed."""
    params = {}
    pos = 0
    text = text.strip()
    while pos < len(text):
        match = _PARAM.match(text, pos)
        if not match:
            return None
        params[match.group(1)] = match.group(2)
        pos = match.end()
    return params


def b64_sha256(data):
    return base64.b64encode(hashlib.sha256(data).digest()).decode("ascii")


def write_private(path, text):
    """Writes `text` owner-only from the first byte, replacing the file atomically."""
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as out:
        out.write(text)
    os.replace(tmp, path)


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class ApiError(Exception):
    """Answered with an Error envelope; `errors` are (message, propertyName or None) pairs."""

    def __init__(self, status, message, property_name=None, errors=None):
        super().__init__(message)
        self.status = status
        self.errors = errors or [(message, property_name)]


class Response:
    def __init__(self, status, body=b"", content_type=JSON_TYPE, stall=None, headers=None):
        self.status = status
        self.body = body.encode("utf-8") if isinstance(body, str) else body
        self.content_type = content_type
        self.stall = stall  # seconds to hang after the headers, instead of sending the body
        self.headers = headers or {}


def envelope(data_type, data, links=(), status=200):
    body = {"type": data_type, "status": "success", "data": data, "links": list(links)}
    return Response(status, json.dumps(body))


def error_envelope(status, errors):
    """`errors` are (message, propertyName or None) pairs."""
    data = []
    for message, prop in errors:
        item = {"message": message}
        if prop is not None:
            item["propertyName"] = prop
        data.append(item)
    return Response(status, json.dumps({"type": "Error", "status": "error", "data": data}))


class Request:
    def __init__(self, method, target, headers, body, client):
        self.method = method
        self.target = target  # path and query as sent
        self.path = urllib.parse.urlsplit(target).path
        self.headers = headers
        self.body = body
        self.client = client
        self.accept = headers.get("Accept", "")

    def header(self, name):
        return self.headers.get(name)


# --- trust material ----------------------------------------------------------------------------


class TrustMaterial:
    """The roots the agent is provisioned with, the intermediate that signs certificate blocks, the
    numbered blocks to hand out, and the server's own TLS key and certificate."""

    def __init__(self, keys_dir, root_names, intermediate_name, state_dir, cert_hosts, blocks_file=None):
        if not root_names:
            root_names = sorted(os.path.basename(p)[:-4] for p in glob.glob(os.path.join(keys_dir, "root*.key")))
        if len(root_names) < 3:
            raise SystemExit("need at least 3 root keys in %s, found %d" % (keys_dir, len(root_names)))
        self.roots = [(name, ku.load_private_key(read_text(os.path.join(keys_dir, name + ".key"))))
                      for name in root_names]
        self.intermediate_name = intermediate_name
        self.intermediate_key = ku.load_private_key(read_text(os.path.join(keys_dir, intermediate_name + ".key")))
        # Every root signs the intermediate: after a root update replaces one of them the others still count.
        self.intermediate_block = ku.intermediate_block(intermediate_name, ku.public_key_text(self.intermediate_key),
                                                        self.roots)
        self.server_key, self.cert_pem = self._server_identity(state_dir, cert_hosts)
        self.cert_file = os.path.join(state_dir, "server.crt")
        self.key_file = os.path.join(state_dir, "server.key")
        self.numbered_blocks = self._load_blocks(blocks_file) if blocks_file else []
        self.certificate_block = self._certificate_block(ku.public_key_text(self.server_key))
        self._other_block = None
        self._lock = threading.Lock()

    def root_public_texts(self):
        return [(name, ku.public_key_text(key)) for name, key in self.roots]

    @staticmethod
    def _server_identity(state_dir, hosts):
        key_path = os.path.join(state_dir, "server.key")
        cert_path = os.path.join(state_dir, "server.crt")
        if os.path.exists(key_path) and os.path.exists(cert_path):
            key = ku.load_private_key(read_text(key_path))
            cert_pem = read_text(cert_path)
            if TrustMaterial._covers(cert_pem, key, hosts):
                return key, cert_pem
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        dns = [h for h in hosts if not TrustMaterial._is_ip(h)]
        ips = [h for h in hosts if TrustMaterial._is_ip(h)]
        cert_pem = ku.self_signed_certificate(key, "platformsim", dns, ips)
        write_private(key_path, ku.private_key_pem(key))
        with open(cert_path, "w", encoding="ascii") as out:
            out.write(cert_pem)
        return key, cert_pem

    @staticmethod
    def _is_ip(host):
        try:
            ipaddress.ip_address(host)
            return True
        except ValueError:
            return False

    @staticmethod
    def _covers(cert_pem, key, hosts):
        cert = x509.load_pem_x509_certificate(cert_pem.encode("ascii"))
        if ku.public_key_text(cert.public_key()) != ku.public_key_text(key):
            return False
        if cert.not_valid_after < datetime.datetime.utcnow() + datetime.timedelta(days=1):
            return False
        try:
            san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
        except x509.ExtensionNotFound:
            return False
        names = set(san.get_values_for_type(x509.DNSName))
        names.update(str(ip) for ip in san.get_values_for_type(x509.IPAddress))
        return all(h in names for h in hosts)

    @staticmethod
    def _load_blocks(path):
        """Numbered blocks (root-update, revocation, blacklist) of a document, by their index."""
        blocks = []
        current = None
        for line in read_text(path).split("\n"):
            if re.match(r"(root-update|revocation|blacklist)[ \t]*:", line):
                current = [line]
                blocks.append(current)
            elif current is not None and line and not line.startswith("#") and not line.startswith("//"):
                current.append(line)
        numbered = []
        for lines in blocks:
            idx = [m.group(1) for m in (re.fullmatch(r"idx[ \t]*:[ \t]*(\d+)[ \t]*", l) for l in lines) if m]
            if not idx:
                raise SystemExit("block without an index in %s: %s" % (path, lines[0]))
            numbered.append((int(idx[0]), "\n".join(lines) + "\n"))
        return sorted(numbered)

    def _certificate_block(self, key_text):
        return ku.certificate_block(ku.certificate_id(self.cert_pem), key_text, self.cert_pem, self.intermediate_key,
                                    self.intermediate_block)

    def document(self, after_index, pin_other_key=False):
        parts = ["# platformsim key update\n"]
        parts += [text for idx, text in self.numbered_blocks if idx > after_index]
        if pin_other_key:
            with self._lock:
                if self._other_block is None:
                    other = rsa.generate_private_key(public_exponent=65537, key_size=2048)
                    self._other_block = self._certificate_block(ku.public_key_text(other))
            parts.append(self._other_block)
        else:
            parts.append(self.certificate_block)
        return "".join(parts)


class VpnCa:
    """The VPN test CA: it issues the agents' VPN client certificates and the VPN server's own
    certificate. Kept under <state-dir>/vpn so that a test's OpenVPN server can trust it."""

    def __init__(self, state_dir):
        self.dir = os.path.join(state_dir, "vpn")
        os.makedirs(self.dir, mode=0o700, exist_ok=True)
        self.ca_file = os.path.join(self.dir, "ca.crt")
        self.server_cert_file = os.path.join(self.dir, "server.crt")
        self.server_key_file = os.path.join(self.dir, "server.key")
        if not all(os.path.exists(f) for f in (self.ca_file, self.server_cert_file, self.server_key_file)):
            self._create()
        self.ca_pem = read_text(self.ca_file)
        self.ca_cert = x509.load_pem_x509_certificate(self.ca_pem.encode("ascii"))
        self.ca_key = serialization.load_pem_private_key(
            read_text(os.path.join(self.dir, "ca.key")).encode("ascii"), password=None)

    @staticmethod
    def _pem_key(key):
        return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                                 serialization.NoEncryption()).decode("ascii")

    def _create(self):
        ca_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "platformsim VPN test CA")])
        now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        ca = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(ca_key.public_key())
              .serial_number(x509.random_serial_number())
              .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=3650))
              .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
              .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
              .sign(ca_key, hashes.SHA256()))
        server_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        server = self._issue(ca_key, ca, server_key.public_key(), "platformsim VPN server",
                             x509.oid.ExtendedKeyUsageOID.SERVER_AUTH)
        write_private(os.path.join(self.dir, "ca.key"), self._pem_key(ca_key))
        write_private(self.server_key_file, self._pem_key(server_key))
        write_private(self.server_cert_file, server)
        write_private(self.ca_file, ca.public_bytes(serialization.Encoding.PEM).decode("ascii"))

    @staticmethod
    def _issue(ca_key, ca, public_key, common_name, usage):
        now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        cert = (x509.CertificateBuilder()
                .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)]))
                .issuer_name(ca.subject).public_key(public_key).serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=365))
                .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                .add_extension(x509.KeyUsage(True, False, True, False, False, False, False, False, False),
                               critical=True)
                .add_extension(x509.ExtendedKeyUsage([usage]), critical=False)
                .sign(ca_key, hashes.SHA256()))
        return cert.public_bytes(serialization.Encoding.PEM).decode("ascii")

    def client_certificate(self, public_key, common_name):
        """A VPN client certificate for the agent's VPN key."""
        return self._issue(self.ca_key, self.ca_cert, public_key, common_name,
                           x509.oid.ExtendedKeyUsageOID.CLIENT_AUTH)


# --- registered agents -------------------------------------------------------------------------


class Registry:
    """Registered agents, saved owner-only (they hold shared secrets) after every change."""

    def __init__(self, state_dir):
        self.path = os.path.join(state_dir, "agents.json")
        self.lock = threading.Lock()
        self.agents = {}
        self.nonces = {}
        self.on_change = None  # called with the agents after every change
        if os.path.exists(self.path):
            for agent in json.loads(read_text(self.path)).get("agents", []):
                self.agents[agent["publicId"]] = agent

    def _save(self):
        write_private(self.path, json.dumps({"agents": list(self.agents.values())}, indent=1) + "\n")
        if self.on_change:
            self.on_change(list(self.agents.values()))

    def add(self, device_id, public_key, company_id, company_name):
        agent = {
            "publicId": random_id(12),
            "sharedSecret": secrets.token_urlsafe(24),
            "deviceId": device_id,
            "publicKey": public_key,
            "machineBuilder": {"publicId": company_id, "name": company_name},
            "registered": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        }
        with self.lock:
            # A device that registers again replaces its earlier registration.
            for old in [a for a in self.agents.values() if a["deviceId"] == device_id]:
                del self.agents[old["publicId"]]
            self.agents[agent["publicId"]] = agent
            self._save()
        return agent

    def get(self, public_id):
        with self.lock:
            return self.agents.get(public_id)

    def remove(self, public_id):
        with self.lock:
            if self.agents.pop(public_id, None) is None:
                return False
            self.nonces.pop(public_id, None)
            self._save()
            return True

    def use_nonce(self, public_id, nonce):
        """False when this agent already used `nonce` (a replayed request)."""
        with self.lock:
            seen = self.nonces.setdefault(public_id, (set(), collections.deque()))
            if nonce in seen[0]:
                return False
            seen[0].add(nonce)
            seen[1].append(nonce)
            if len(seen[1]) > NONCE_MEMORY:
                seen[0].discard(seen[1].popleft())
            return True

    def public_view(self):
        with self.lock:
            return [{"publicId": a["publicId"], "deviceId": a["deviceId"], "company": a["machineBuilder"]["publicId"],
                     "companyName": a["machineBuilder"]["name"], "registered": a.get("registered")}
                    for a in self.agents.values()]


# --- faults ------------------------------------------------------------------------------------


class Faults:
    def __init__(self):
        self.lock = threading.Lock()
        self.active = {}  # request kind -> fault dict with "remaining" (None = until cleared)

    @staticmethod
    def validate(spec):
        if not isinstance(spec, dict):
            raise ValueError("body must be a JSON object")
        kind = spec.get("request")
        mode = spec.get("mode")
        if kind not in REQUEST_KINDS:
            raise ValueError("request must be one of " + ", ".join(REQUEST_KINDS))
        if mode not in FAULT_MODES:
            raise ValueError("mode must be one of " + ", ".join(FAULT_MODES))
        if mode in FAULT_KINDS and kind not in FAULT_KINDS[mode]:
            raise ValueError("mode %s applies only to %s" % (mode, ", ".join(FAULT_KINDS[mode])))
        count = spec.get("count", 1)
        if not isinstance(count, int) or isinstance(count, bool) or count < 0:
            raise ValueError("count must be a whole number >= 0")
        seconds = spec.get("seconds", DEFAULT_STALL_SECONDS if mode == "stall" else 0)
        if not isinstance(seconds, (int, float)) or isinstance(seconds, bool) or seconds < 0:
            raise ValueError("seconds must be a number >= 0")
        if mode == "delay" and "seconds" not in spec:
            raise ValueError("delay needs seconds")
        status = spec.get("status", 400)
        if not isinstance(status, int) or not 400 <= status <= 599:
            raise ValueError("status must be an HTTP error status")
        message = spec.get("message", "Simulated failure")
        if not isinstance(message, str):
            raise ValueError("message must be a string")
        size = spec.get("bytes", 64 << 20)
        if not isinstance(size, int) or isinstance(size, bool) or not 0 <= size <= 1 << 31:
            raise ValueError("bytes must be a whole number up to 2 GiB")
        location = spec.get("location", "")
        if not isinstance(location, str):
            raise ValueError("location must be a string")
        return {"request": kind, "mode": mode, "count": count, "seconds": seconds, "status": status,
                "message": message, "bytes": size, "location": location, "remaining": count or None}

    def set(self, spec):
        fault = self.validate(spec)
        with self.lock:
            self.active[fault["request"]] = fault
        return fault

    def clear(self, kind=None):
        with self.lock:
            if kind is None:
                self.active.clear()
            else:
                self.active.pop(kind, None)

    def take(self, kind):
        """The fault to apply to one request of `kind`, counting it down."""
        with self.lock:
            fault = self.active.get(kind)
            if fault is None:
                return None
            if fault["remaining"] is not None:
                fault["remaining"] -= 1
                if fault["remaining"] <= 0:
                    del self.active[kind]
            return dict(fault)

    def view(self):
        with self.lock:
            return [dict(f) for f in self.active.values()]


# --- the API -----------------------------------------------------------------------------------


class Simulator:
    def __init__(self, args, trust, broker=None):
        self.args = args
        self.trust = trust
        self.broker = broker
        self.registry = Registry(args.state_dir)
        if broker:
            self.registry.on_change = self._admit_to_broker
            self._admit_to_broker(list(self.registry.agents.values()))
        self.faults = Faults()
        self.control_port = 0  # set once the control server is bound
        self.redirected = 0  # requests that followed a "redirect" fault to the control server
        self.companies = dict(DEFAULT_COMPANIES)
        for spec in args.company:
            company_id, sep, name = spec.partition("=")
            if not sep or not name:
                raise SystemExit("--company expects ID=NAME, got %r" % spec)
            self.companies[company_id] = name
        self.log_lock = threading.Lock()
        self.requests = collections.deque(maxlen=REQUEST_LOG_SIZE)
        self.stopping = threading.Event()
        self.openvpn_template = (read_text(args.openvpn_template) if args.openvpn_template
                                 else openvpn_template(args.openvpn_kind))
        self.vpn_ca = VpnCa(args.state_dir)
        self.mqtt_ca = read_text(args.mqtt_ca) if args.mqtt_ca else (broker.ca_pem() if broker else trust.cert_pem)
        self.lodrin_ca = read_text(args.lodrin_ca) if args.lodrin_ca else self.mqtt_ca

    def _admit_to_broker(self, agents):
        """Every registered agent may log in to the command broker with the data it is handed."""
        fill = lambda text, pid: text.replace("{publicId}", pid)  # noqa: E731
        accounts = {fill(self.args.mqtt_username, a["publicId"]): self.args.mqtt_password for a in agents}
        if self.args.lodrin_password is not None or self.args.lodrin_username:
            accounts.update({fill(self.args.lodrin_username or self.args.mqtt_username, a["publicId"]):
                             self.args.lodrin_password if self.args.lodrin_password is not None
                             else self.args.mqtt_password for a in agents})
        self.broker.sync(accounts)

    # Classification decides which fault applies, before any check.
    @staticmethod
    def classify(req):
        parts = [p for p in req.path.split("/") if p]
        if not parts or parts[0] != "api":
            return None
        rest = parts[1:]
        if not rest:
            return "keyupdate" if KEY_UPDATE_TYPE in req.accept else "discovery"
        if rest[0] == "machinebuilders" and len(rest) == 2:
            return "companylookup"
        if rest[0] == "agents":
            if len(rest) == 1:
                return "register"
            if len(rest) == 2:
                return "unregister"
            if len(rest) == 4 and rest[2] == "configurations" and rest[3] in ("openvpn", "mqtt", "mqtt-lodrin"):
                return rest[3]
        return None

    def handle(self, req):
        kind = self.classify(req)
        fault = self.faults.take(kind) if kind else None
        if fault and fault["mode"] == "delay":
            self.stopping.wait(fault["seconds"])
        try:
            response = self._fault_response(req, kind, fault)
            if response is None:
                response = self._route(req, kind, fault)
        except ApiError as error:
            response = error_envelope(error.status, error.errors)
        except Exception:  # a bug here must not take the server down
            log("internal error:\n" + traceback.format_exc())
            response = error_envelope(500, [("Internal server error", None)])
        self._record(req, kind, fault, response)
        return response

    def _record(self, req, kind, fault, response):
        auth = req.header("Authorization") or ""
        params = parse_params(auth.partition(" ")[2]) or {}
        entry = {
            "time": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds"),
            "kind": kind, "method": req.method, "path": req.target, "accept": req.accept,
            "signed": bool(auth), "agentId": params.get("id"), "status": response.status,
            "fault": fault["mode"] if fault else None,
        }
        with self.log_lock:
            self.requests.append(entry)
        log('%s "%s %s" kind=%s accept=%s signed=%s -> %d%s' % (
            req.client, req.method, req.target, kind or "-", req.accept or "-", "yes" if auth else "no",
            response.status, " fault=" + fault["mode"] if fault else ""))

    def _fault_response(self, req, kind, fault):
        mode = fault["mode"] if fault else None
        if mode == "status500":
            return error_envelope(500, [(fault["message"], None)])
        if mode == "garbage":
            return Response(200, '{"type": "Discovery", "status": "succ')
        if mode == "wrong-content-type":
            return Response(200, "<html><body>Maintenance</body></html>\n", "text/html; charset=utf-8")
        if mode == "error-envelope":
            return error_envelope(fault["status"], [(fault["message"], None)])
        if mode == "stall":
            return Response(200, json.dumps({"type": "Null", "status": "success", "data": None, "links": []}),
                            stall=fault["seconds"])
        if mode == "huge-body":
            # Valid JSON start, then padding: only a size limit stops a client reading it.
            size = fault["bytes"]
            head = b'{"type": "Discovery", "status": "success", "data": "'
            return Response(200, head + b"x" * max(0, size - len(head)))
        if mode == "redirect":
            location = fault["location"] or "http://127.0.0.1:%d/redirected" % self.control_port
            return Response(302, "", "text/plain", headers={"Location": location})
        if mode == "forget-agent":
            params = parse_params((req.header("Authorization") or "").partition(" ")[2]) or {}
            if params.get("id") and self.registry.remove(params["id"]):
                log("forgot agent %s" % params["id"])
            raise ApiError(401, "Invalid Authorization parameter: id")
        return None

    def _route(self, req, kind, fault):
        if kind is None:
            raise ApiError(404, "No route found for %s %s" % (req.method, req.path))
        self._check_application(req)
        expected = {"keyupdate": "GET", "discovery": "GET", "companylookup": "GET", "register": "POST",
                    "unregister": "DELETE", "openvpn": "POST", "mqtt": "GET", "mqtt-lodrin": "GET"}[kind]
        if req.method != expected:
            raise ApiError(405, "Method %s not allowed" % req.method)
        mode = fault["mode"] if fault else None
        if kind == "keyupdate":
            response = self._key_update(req, mode == "pin-other-key")
            if mode == "corrupt-keyupdate":
                # One character of a signed line changed: the signature no longer holds.
                text = response.body.decode("utf-8")
                at = text.index("certificate:") if "certificate:" in text else len(text) // 2
                response.body = (text[:at] + text[at:].replace("A", "B", 1)).encode("utf-8")
            return response
        if kind == "discovery":
            return self._discovery(req, mode)
        if kind == "companylookup":
            company_id = urllib.parse.unquote(req.path.rstrip("/").rsplit("/", 1)[1])
            name = fault["message"] if mode == "company-name" else self._company(company_id)
            return envelope("MachineBuilder", {"publicId": company_id, "name": name})
        if kind == "register":
            return self._register(req, fault["message"] if mode == "company-name" else None)
        agent = self._authenticate(req)
        target = urllib.parse.unquote([p for p in req.path.split("/") if p][2])
        if target not in ("me", agent["publicId"]):
            raise ApiError(403, "Access to another agent is not allowed")
        if kind == "unregister":
            self.registry.remove(agent["publicId"])
            log("unregistered agent %s" % agent["publicId"])
            return envelope("Null", None)
        if kind == "openvpn":
            return self._openvpn(req, agent)
        data = self._broker(agent, lodrin=kind == "mqtt-lodrin")
        if mode == "wrong-password":
            data["password"] = "wrong-" + data["password"]
        elif mode == "wrong-ca" and self.broker:
            data["certauth"] = self.broker.other_ca_pem()
        return envelope("MqttConfiguration" if kind == "mqtt" else "MqttLodrinConfiguration", data)

    def _check_application(self, req):
        if req.header("Dorsal-Version") != "1":
            raise ApiError(401, "Unsupported or missing Dorsal-Version")
        value = req.header("Dorsal-Application")
        if not value:
            raise ApiError(401, "Missing Dorsal-Application header")
        app_id, _, rest = value.strip().partition(" ")
        if not hmac.compare_digest(app_id.encode(), self.args.app_public_id.encode()):
            raise ApiError(401, "Invalid Dorsal-Application parameter: id")
        params = parse_params(rest)
        if params is None:
            raise ApiError(401, "Malformed Dorsal-Application header")
        nonce = params.get("nonce", "")
        if not nonce:
            raise ApiError(401, "Invalid Dorsal-Application parameter: nonce")
        expected = b64_sha256((nonce + "-" + self.args.app_shared_secret).encode("utf-8"))
        if not hmac.compare_digest(params.get("hash", "").encode(), expected.encode()):
            raise ApiError(401, "Invalid Dorsal-Application parameter: hash")

    def _authenticate(self, req):
        value = req.header("Authorization")
        if not value:
            raise ApiError(401, "Missing Authorization header")
        scheme, _, rest = value.strip().partition(" ")
        params = parse_params(rest)
        if scheme != "Fenlo" or params is None:
            raise ApiError(401, "Malformed Authorization header")
        for name in ("id", "ts", "nonce", "signature"):
            if name not in params:
                raise ApiError(401, "Missing Authorization parameter: " + name)
        agent = self.registry.get(params["id"])
        if agent is None:
            raise ApiError(401, "Invalid Authorization parameter: id")
        if params["ts"] != "-":
            raise ApiError(401, "Invalid Authorization parameter: ts")
        nonce = params["nonce"]
        if not re.fullmatch(r"[A-Za-z0-9]{8,64}", nonce):
            raise ApiError(401, "Invalid Authorization parameter: nonce")
        host = req.header("Host")
        if not host:
            raise ApiError(400, "Missing Host header")
        body_hash = b64_sha256(req.body) if req.body else ""
        # Clients leave the default port out of Host even when their URL names it.
        hosts = [host] if re.search(r":\d+$", host) else [host, host + ":443"]
        messages = ["-\n%s\n%s\n%s\n%s\n" % (nonce, req.method, "https://" + h + req.target, body_hash) for h in hosts]
        if not any(ku.verify(agent["publicKey"], m, params["signature"]) for m in messages):
            raise ApiError(401, "Invalid Authorization parameter: signature")
        if not self.registry.use_nonce(agent["publicId"], nonce):
            raise ApiError(401, "Invalid Authorization parameter: nonce")
        return agent

    def _base(self, req):
        host = req.header("Host") or "%s:%d" % (self.args.advertise_host, self.args.port)
        return "https://" + host

    def _key_update(self, req, pin_other_key):
        index = (req.header("Dorsal-KeyUpdateIndex") or "").strip()
        if index and not index.isdigit():
            raise ApiError(400, "Invalid key update index", "Dorsal-KeyUpdateIndex")
        return Response(200, self.trust.document(int(index or 0), pin_other_key), KEY_UPDATE_TYPE)

    def _discovery(self, req, mode):
        if "application/json" not in req.accept and "*/*" not in req.accept:
            raise ApiError(406, "Not acceptable: " + req.accept)
        api = self._base(req) + "/api"
        links = [
            {"rel": "MachineBuilder", "href": api + "/machinebuilders/{publicId}"},
            {"rel": "AgentList", "href": api + "/agents"},
            {"rel": "Agent", "href": api + "/agents/{publicId}"},
            {"rel": "AgentConfiguration", "href": api + "/agents/{publicId}/configurations/{configType}"},
        ]
        if mode == "few-links":
            links = links[1:]
        elif mode == "missing-link":
            links = links[1:] + [{"rel": "Self", "href": api + "/"}]
        return envelope("Discovery", None, links)

    def _company(self, company_id):
        name = self.companies.get(company_id)
        if name is None and not self.args.strict_companies and valid_company_id(company_id):
            name = "Company " + company_id
        if name is None:
            raise ApiError(404, "Unknown machine builder")
        return name

    @staticmethod
    def _json_body(req):
        if "application/json" not in (req.header("Content-Type") or ""):
            raise ApiError(415, "Request body must be application/json")
        try:
            body = json.loads(req.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise ApiError(400, "Request body is not valid JSON")
        if not isinstance(body, dict):
            raise ApiError(400, "Request body must be a JSON object")
        return body

    def _register(self, req, company_name=None):
        body = self._json_body(req)
        errors = []
        device_id = body.get("deviceId")
        if not isinstance(device_id, str) or not device_id.strip():
            errors.append(("This value should not be blank.", "deviceId"))
        public_key = body.get("publicKey")
        if not isinstance(public_key, str) or not public_key:
            errors.append(("This value should not be blank.", "publicKey"))
        else:
            try:
                key = ku.load_public_key(public_key) if not public_key.startswith("-") else None
                if not isinstance(key, rsa.RSAPublicKey) or key.key_size < 2048:
                    raise ValueError
            except Exception:  # undecodable or another key type
                errors.append(("Not an RSA public key of at least 2048 bits.", "publicKey"))
        builder = body.get("machineBuilder")
        company_id = builder.get("publicId") if isinstance(builder, dict) else None
        if not isinstance(company_id, str) or not company_id:
            errors.append(("This value should not be blank.", "machineBuilder.publicId"))
        if errors:
            raise ApiError(400, errors[0][0], errors=errors)
        name = company_name if company_name is not None else self._company(company_id)
        agent = self.registry.add(device_id, public_key, company_id, name)
        log("registered agent %s for device %s, company %s" % (agent["publicId"], device_id, company_id))
        return envelope("Agent", {"publicId": agent["publicId"], "sharedSecret": agent["sharedSecret"],
                                  "deviceId": device_id, "machineBuilder": dict(agent["machineBuilder"])},
                        status=201)

    def _openvpn(self, req, agent):
        body = self._json_body(req)
        pem = body.get("rsaPubKey")
        try:
            if not isinstance(pem, str):
                raise ValueError
            key = serialization.load_pem_public_key(pem.encode("ascii"))
            if not isinstance(key, rsa.RSAPublicKey) or key.key_size < 2048:
                raise ValueError
        except Exception:  # undecodable or another key type
            raise ApiError(400, "Not a PEM RSA public key of at least 2048 bits.", "rsaPubKey")
        remote_host, _, remote_port = self.args.openvpn_remote.rpartition(":")
        profile = string.Template(self.openvpn_template).safe_substitute(
            publicId=agent["publicId"], remote_host=remote_host, remote_port=remote_port, ca=self.vpn_ca.ca_pem,
            cert=self.vpn_ca.client_certificate(key, agent["publicId"]), key=PLACEHOLDER_KEY)
        return Response(200, profile, OPENVPN_TYPE)

    def _broker(self, agent, lodrin):
        a = self.args
        pid = agent["publicId"]
        fill = lambda text: text.replace("{publicId}", pid)  # noqa: E731
        if not lodrin:
            return {"host": a.mqtt_host, "port": str(a.mqtt_port), "username": fill(a.mqtt_username),
                    "password": a.mqtt_password, "certauth": self.mqtt_ca}
        return {"host": a.lodrin_host or a.mqtt_host, "port": str(a.lodrin_port),
                "username": fill(a.lodrin_username or a.mqtt_username),
                "password": a.lodrin_password if a.lodrin_password is not None else a.mqtt_password,
                "certauth": self.lodrin_ca,
                "metaTopic": fill(a.lodrin_topic_prefix) + "/meta",
                "dataTopicRt": fill(a.lodrin_topic_prefix) + "/data/rt/{deviceId}",
                "dataTopicHt": fill(a.lodrin_topic_prefix) + "/data/ht/{deviceId}",
                "metaTopicRt": fill(a.lodrin_topic_prefix) + "/meta/rt",
                "dataTopicAl": fill(a.lodrin_topic_prefix) + "/data/al/{deviceId}"}

    def state(self):
        with self.log_lock:
            requests = list(self.requests)
        return {"agents": self.registry.public_view(), "requests": requests, "faults": self.faults.view(),
                "redirected": self.redirected}

    def clear_log(self):
        with self.log_lock:
            self.requests.clear()


# --- HTTP plumbing -----------------------------------------------------------------------------


class ApiHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "platformsim/1.0"
    timeout = KEEP_ALIVE_IDLE_SECONDS

    def log_message(self, fmt, *args):  # every request is logged by the simulator, without headers
        pass

    def do_GET(self):
        self._serve()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_GET

    def _serve(self):
        sim = self.server.sim
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            self.close_connection = True
            return self._write(error_envelope(411, [("Length required", None)]))
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = -1
        if length < 0 or length > 1 << 20:
            self.close_connection = True
            return self._write(error_envelope(400, [("Invalid Content-Length", None)]))
        body = self.rfile.read(length) if length else b""
        req = Request(self.command, self.path, self.headers, body, self.client_address[0])
        self._write(sim.handle(req))

    def _write(self, response):
        try:
            self.send_response(response.status)
            self.send_header("Content-Type", response.content_type)
            self.send_header("Content-Length", str(len(response.body)))
            for name, value in response.headers.items():
                self.send_header(name, value)
            if self.close_connection:
                self.send_header("Connection", "close")
            self.end_headers()
            if response.stall is not None:
                self._stall(response.stall)
                self.close_connection = True
                return
            self.wfile.write(response.body)
        except (OSError, ssl.SSLError) as error:
            log("client %s went away: %s" % (self.client_address[0], error))
            self.close_connection = True

    def _stall(self, seconds):
        """Hangs after the headers until the client gives up, the time is over or the server stops."""
        deadline = time.monotonic() + seconds
        sock = self.connection
        sock.settimeout(0.2)
        while time.monotonic() < deadline and not self.server.sim.stopping.is_set():
            readable, _, _ = select.select([sock], [], [], 0.2)
            if not readable:
                continue
            try:
                if not sock.recv(1024):
                    break
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            except (OSError, ssl.SSLError):
                break
        log("stalled response to %s ended" % self.client_address[0])


class TlsServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, sim, context):
        self.address_family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        self.sim = sim
        self.context = context
        super().__init__(address, ApiHandler)

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a silent client cannot block accept().
        request.settimeout(HANDSHAKE_SECONDS)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError) as error:
            log("TLS handshake with %s failed: %s" % (client_address[0], error))
            return
        try:
            tls.settimeout(None)
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "platformsim-control/1.0"

    def log_message(self, fmt, *args):
        pass

    def _reply(self, status, data):
        body = (json.dumps(data, indent=1) + "\n").encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", JSON_TYPE)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return json.loads(self.rfile.read(length).decode("utf-8")) if length else None

    def do_GET(self):
        sim = self.server.sim
        path = urllib.parse.urlsplit(self.path).path
        if path == "/health":
            return self._reply(200, {"status": "ok", "base": sim.args.base})
        if path == "/state":
            return self._reply(200, sim.state())
        if path == "/faults":
            return self._reply(200, {"faults": sim.faults.view()})
        if path == "/redirected":
            with sim.log_lock:
                sim.redirected += 1
            log("a client followed a redirect to the control server")
            return self._reply(200, {"redirected": True})
        self._reply(404, {"error": "unknown path"})

    def do_POST(self):
        sim = self.server.sim
        if urllib.parse.urlsplit(self.path).path != "/faults":
            return self._reply(404, {"error": "unknown path"})
        try:
            fault = sim.faults.set(self._body())
        except ValueError as error:
            return self._reply(400, {"error": str(error)})
        log("fault set: %s %s count=%d" % (fault["request"], fault["mode"], fault["count"]))
        self._reply(200, {"faults": sim.faults.view()})

    def do_DELETE(self):
        sim = self.server.sim
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/faults":
            kind = urllib.parse.parse_qs(url.query).get("request", [None])[0]
            sim.faults.clear(kind)
            log("faults cleared" + (" for " + kind if kind else ""))
            return self._reply(200, {"faults": sim.faults.view()})
        if url.path == "/requests":
            sim.clear_log()
            return self._reply(200, {"requests": []})
        parts = [p for p in url.path.split("/") if p]
        if len(parts) == 2 and parts[0] == "agents":
            found = sim.registry.remove(parts[1])
            return self._reply(200 if found else 404, {"agents": sim.registry.public_view()})
        self._reply(404, {"error": "unknown path"})


class ControlServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, sim):
        self.sim = sim
        super().__init__(address, ControlHandler)


# --- agent configuration -----------------------------------------------------------------------


def agent_config(args, trust):
    """The fenlo.conf entries that make the agent trust and reach this simulator."""
    config = {
        "cirrane.agentapi.entry_point": args.base + "/api/",
        "cirrane.agentapi.application_public_id": args.app_public_id,
        "cirrane.agentapi.application_shared_secret": args.app_shared_secret,
    }
    for name, text in trust.root_public_texts():
        config["cirrane.agentapi.keys_root_" + name] = text
    return config


def write_agent_config(path, config):
    """Sets the entries in `path`, keeping its other lines. A trust store the agent already holds
    stays: after a root update its roots are newer than the provisioned ones."""
    lines = read_text(path).splitlines() if os.path.exists(path) else []
    keys = [line.partition("=")[0].strip() for line in lines]
    has_roots = any(k.startswith("cirrane.agentapi.keys_root_") for k in keys)
    wanted = {k: v for k, v in config.items() if not (has_roots and k.startswith("cirrane.agentapi.keys_root_"))}
    kept = [line for line, key in zip(lines, keys) if key not in wanted]
    write_private(path, "".join(line + "\n" for line in kept + ["%s=%s" % kv for kv in wanted.items()]))


# --- command line ------------------------------------------------------------------------------


def parse_args(argv):
    p = argparse.ArgumentParser(prog="platformsim", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="127.0.0.1", help="listen address of the HTTPS API (default %(default)s)")
    p.add_argument("--port", type=int, default=8443, help="HTTPS port, 0 for a free one (default %(default)s)")
    p.add_argument("--advertise-host", help="host name or address in the entry point and the certificate "
                   "(default: the listen address, 127.0.0.1 for a wildcard)")
    p.add_argument("--cert-host", action="append", default=[],
                   help="further name or address the certificate must cover (repeatable)")
    p.add_argument("--control-port", type=int, default=8444,
                   help="control API port on 127.0.0.1, 0 for a free one, -1 for none (default %(default)s)")
    p.add_argument("--state-dir", default=os.path.join("run", "platformsim"),
                   help="server key and certificate, registered agents (default %(default)s)")
    p.add_argument("--app-public-id", default=DEFAULT_APP_PUBLIC_ID)
    p.add_argument("--app-shared-secret", default=DEFAULT_APP_SHARED_SECRET)
    p.add_argument("--keys-dir", default=DEFAULT_KEYS_DIR, help="trust material: <name>.key files")
    p.add_argument("--roots", help="comma-separated root key names (default: every root*.key in --keys-dir)")
    p.add_argument("--intermediate", default="inter1", help="intermediate key name (default %(default)s)")
    p.add_argument("--keyupdate-blocks", help="file of signed numbered blocks (root-update, revocation, "
                   "blacklist) handed out after the agent's index")
    p.add_argument("--company", action="append", default=[], metavar="ID=NAME", help="known company (repeatable)")
    p.add_argument("--strict-companies", action="store_true",
                   help="know only the listed companies (default: any ID with a valid check digit)")
    p.add_argument("--mqtt-host", default="127.0.0.1")
    p.add_argument("--mqtt-port", type=int, default=8883)
    p.add_argument("--mqtt-username", default="{publicId}", help="{publicId} stands for the agent's ID")
    p.add_argument("--mqtt-password", default="platformsim-mqtt-password")
    p.add_argument("--mqtt-ca", help="CA certificate file handed out as certauth (default: the server certificate)")
    p.add_argument("--lodrin-host", help="logging broker (defaults: the MQTT values)")
    p.add_argument("--lodrin-port", type=int, default=8884,
                   help="the logging broker's port (default %(default)s; a second mosquitto, logging.conf)")
    p.add_argument("--lodrin-username")
    p.add_argument("--lodrin-password")
    p.add_argument("--lodrin-ca")
    p.add_argument("--lodrin-topic-prefix", default="lodrin/{publicId}")
    p.add_argument("--openvpn-template", help="OpenVPN profile template (placeholders ${publicId}, ${remote_host}, "
                   "${remote_port}, ${ca}, ${cert}, ${key})")
    p.add_argument("--openvpn-remote", default="127.0.0.1:1194", help="HOST:PORT of the VPN server")
    p.add_argument("--openvpn-kind", choices=sorted(OPENVPN_KIND_LINES), default="udp",
                   help="transport of the profile: udp, tcp or stunnel (TLS-wrapped TCP) (default %(default)s)")
    p.add_argument("--write-agent-config", metavar="FILE", help="write the agent's fenlo.conf entries for this "
                   "simulator into FILE (other lines are kept)")
    p.add_argument("--write-agent-config-only", action="store_true", help="exit after writing the agent config")
    args = p.parse_args(argv)
    if args.write_agent_config_only and not args.write_agent_config:
        p.error("--write-agent-config-only needs --write-agent-config")
    if args.write_agent_config_only and args.port == 0:
        p.error("--write-agent-config-only needs a fixed --port")
    if not args.advertise_host:
        args.advertise_host = "127.0.0.1" if args.host in ("", "0.0.0.0") else ("::1" if args.host == "::" else args.host)
    return args


def main(argv=None):
    args = parse_args(argv)
    os.makedirs(args.state_dir, mode=0o700, exist_ok=True)
    cert_hosts = list(dict.fromkeys(["localhost", "127.0.0.1", args.advertise_host] + args.cert_host))
    roots = [r.strip() for r in args.roots.split(",") if r.strip()] if args.roots else []
    trust = TrustMaterial(args.keys_dir, roots, args.intermediate, args.state_dir, cert_hosts, args.keyupdate_blocks)

    # Bind first, so that a free port is known before the agent config is written.
    sim = None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(trust.cert_file, trust.key_file)
    api = control = None
    if not args.write_agent_config_only:
        api = TlsServer((args.host, args.port), None, context)
        args.port = api.server_address[1]
    host = "[%s]" % args.advertise_host if ":" in args.advertise_host else args.advertise_host
    args.base = "https://%s:%d" % (host, args.port)
    if args.write_agent_config:
        write_agent_config(args.write_agent_config, agent_config(args, trust))
        log("agent config written to %s" % args.write_agent_config)
        if args.write_agent_config_only:
            return 0
    broker = BrokerAuth(args.state_dir, args.mqtt_host, args.mqtt_port,
                        list(dict.fromkeys(["localhost", "127.0.0.1", args.mqtt_host])),
                        logging_port=args.lodrin_port if (args.lodrin_host or args.mqtt_host) == args.mqtt_host
                        else None)
    sim = Simulator(args, trust, broker)
    api.sim = sim
    if args.control_port >= 0:
        control = ControlServer(("127.0.0.1", args.control_port), sim)
        sim.control_port = control.server_address[1]

    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    threads = [threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
               for s in (api, control) if s]
    for t in threads:
        t.start()
    if control:
        print("platformsim control on http://127.0.0.1:%d" % control.server_address[1], flush=True)
    print("platformsim listening on %s" % args.base, flush=True)
    while not stop.wait(1):
        pass
    sim.stopping.set()
    for s in (api, control):
        if s:
            s.shutdown()
            s.server_close()
    log("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
