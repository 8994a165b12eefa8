"""The command broker's side of the simulator: a small test CA, the broker certificate it issues, and
the mosquitto password file, ACL and configuration that admit each registered agent to its own
"/agents/<public ID>/" topics (and the platform user to all of them)."""

import base64
import datetime
import getpass
import hashlib
import ipaddress
import json
import os
import secrets
import signal
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

PLATFORM_USER = "platform"
# mosquitto's "$7$" hashes: PBKDF2-SHA512 with 101 rounds and a 12-byte salt.
HASH_ROUNDS = 101
RELOAD_SETTLE_SECONDS = 0.2


def _write_private(path, data):
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as out:
        out.write(data.encode("utf-8") if isinstance(data, str) else data)
    os.replace(tmp, path)


def _key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                             serialization.NoEncryption()).decode("ascii")


def _cert_pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM).decode("ascii")


def new_ca(common_name):
    """A fresh self-signed CA: (key, certificate)."""
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=3650))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                         crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
            .sign(key, hashes.SHA256()))
    return key, cert


def issue_server_cert(ca_key, ca_cert, hosts):
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    names = []
    for host in hosts:
        try:
            names.append(x509.IPAddress(ipaddress.ip_address(host)))
        except ValueError:
            names.append(x509.DNSName(host))
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "platformsim broker")]))
            .issuer_name(ca_cert.subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=825))
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.SubjectAlternativeName(names), critical=False)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    return key, cert


def password_hash(password):
    salt = secrets.token_bytes(12)
    digest = hashlib.pbkdf2_hmac("sha512", password.encode("utf-8"), salt, HASH_ROUNDS)
    return "$7$%d$%s$%s" % (HASH_ROUNDS, base64.b64encode(salt).decode(), base64.b64encode(digest).decode())


class BrokerAuth:
    """Files in `<state-dir>/broker`: broker-ca.crt (handed to agents as the broker CA), broker.crt and
    broker.key, passwd, acl, mosquitto.conf, platform.json (how the platform user connects) and
    platform.secret; and for the logging broker, a second mosquitto with the same certificate and
    accounts: logging.conf, logging-acl and logging.json. `sync` rewrites the password file and makes
    running brokers reload it."""

    def __init__(self, state_dir, host, port, hosts, logging_port=None):
        self.dir = os.path.join(state_dir, "broker")
        os.makedirs(self.dir, mode=0o700, exist_ok=True)
        self.ca_file = os.path.join(self.dir, "broker-ca.crt")
        self.cert_file = os.path.join(self.dir, "broker.crt")
        self.key_file = os.path.join(self.dir, "broker.key")
        self.passwd_file = os.path.join(self.dir, "passwd")
        self.acl_file = os.path.join(self.dir, "acl")
        self.conf_file = os.path.join(self.dir, "mosquitto.conf")
        self.pid_file = os.path.join(self.dir, "mosquitto.pid")
        self.secret_file = os.path.join(self.dir, "platform.secret")
        self.logging_conf_file = os.path.join(self.dir, "logging.conf")
        self.logging_acl_file = os.path.join(self.dir, "logging-acl")
        self.logging_pid_file = os.path.join(self.dir, "logging.pid")
        self._other_ca = None
        self._make_certificates(hosts)
        if not os.path.exists(self.secret_file):
            _write_private(self.secret_file, secrets.token_urlsafe(24) + "\n")
        self._write_config(host, port)
        if logging_port:
            self._write_logging_config(host, logging_port)

    def _make_certificates(self, hosts):
        if os.path.exists(self.ca_file) and os.path.exists(self.cert_file):
            cert = x509.load_pem_x509_certificate(open(self.cert_file, "rb").read())
            san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
            names = {str(v) for v in san.get_values_for_type(x509.IPAddress)}
            names.update(san.get_values_for_type(x509.DNSName))
            if all(h in names for h in hosts):
                return
        ca_key, ca_cert = new_ca("platformsim broker test CA")
        key, cert = issue_server_cert(ca_key, ca_cert, hosts)
        _write_private(os.path.join(self.dir, "broker-ca.key"), _key_pem(ca_key))
        _write_private(self.key_file, _key_pem(key))
        with open(self.cert_file, "w") as out:
            out.write(_cert_pem(cert))
        with open(self.ca_file, "w") as out:
            out.write(_cert_pem(ca_cert))

    def _write_config(self, host, port):
        _write_private(self.acl_file, "user %s\ntopic readwrite /agents/#\n\n"
                       "# Every agent (user name = public ID) reaches its own topics only.\n"
                       "pattern readwrite /agents/%%u/#\n" % PLATFORM_USER)
        # Started as root, mosquitto would drop to its own account and lose access to these files.
        conf = ["# Written by platformsim; start with: mosquitto -c " + self.conf_file,
                "per_listener_settings false", "allow_anonymous false", "persistence false",
                "password_file " + self.passwd_file, "acl_file " + self.acl_file, "pid_file " + self.pid_file,
                "user " + getpass.getuser(), "log_dest stderr", "log_type error", "log_type warning",
                "log_type notice", "log_type information", "connection_messages true",
                "max_packet_size 16777216", "set_tcp_nodelay true",
                "listener %d %s" % (port, host), "certfile " + self.cert_file, "keyfile " + self.key_file]
        _write_private(self.conf_file, "\n".join(conf) + "\n")
        platform = {"host": host, "port": port, "cafile": self.ca_file, "username": PLATFORM_USER,
                    "passwordFile": self.secret_file}
        _write_private(os.path.join(self.dir, "platform.json"), json.dumps(platform, indent=1) + "\n")

    def _write_logging_config(self, host, port):
        _write_private(self.logging_acl_file, "user %s\ntopic readwrite lodrin/#\n\n"
                       "# Every agent (user name = public ID) reaches its own topics only.\n"
                       "pattern readwrite lodrin/%%u/#\n" % PLATFORM_USER)
        conf = ["# Written by platformsim: the logging broker; start with: mosquitto -c " + self.logging_conf_file,
                "per_listener_settings false", "allow_anonymous false", "persistence false",
                "password_file " + self.passwd_file, "acl_file " + self.logging_acl_file,
                "pid_file " + self.logging_pid_file, "user " + getpass.getuser(), "log_dest stderr",
                "log_type error", "log_type warning", "log_type notice", "log_type information",
                "connection_messages true", "max_packet_size 16777216", "set_tcp_nodelay true",
                "max_queued_messages 100000",
                "listener %d %s" % (port, host), "certfile " + self.cert_file, "keyfile " + self.key_file]
        _write_private(self.logging_conf_file, "\n".join(conf) + "\n")
        platform = {"host": host, "port": port, "cafile": self.ca_file, "username": PLATFORM_USER,
                    "passwordFile": self.secret_file}
        _write_private(os.path.join(self.dir, "logging.json"), json.dumps(platform, indent=1) + "\n")

    def ca_pem(self):
        return open(self.ca_file).read()

    def other_ca_pem(self):
        """A CA that issued nothing the broker uses, for agents that must refuse the broker."""
        if self._other_ca is None:
            self._other_ca = _cert_pem(new_ca("platformsim unrelated CA")[1])
        return self._other_ca

    def sync(self, accounts):
        """Admits exactly `accounts` ({user name: password}) and the platform user."""
        lines = ["%s:%s" % (PLATFORM_USER, password_hash(open(self.secret_file).read().strip()))]
        lines += ["%s:%s" % (user, password_hash(password)) for user, password in sorted(accounts.items())]
        _write_private(self.passwd_file, "\n".join(lines) + "\n")
        reloaded = [self._reload(f) for f in (self.pid_file, self.logging_pid_file)]
        if any(reloaded):
            time.sleep(RELOAD_SETTLE_SECONDS)

    def _reload(self, pid_file):
        """SIGHUP to a running broker of this configuration: it rereads the password file and ACL."""
        try:
            pid = int(open(pid_file).read().strip())
            with open("/proc/%d/comm" % pid) as f:
                if f.read().strip() != "mosquitto":
                    return False
            os.kill(pid, signal.SIGHUP)
            return True
        except (OSError, ValueError):
            return False
