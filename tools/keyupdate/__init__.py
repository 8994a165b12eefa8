"""Signing of fenlo key-update documents.

The agent trusts a set of named root keys. A key-update document is a list of blocks, each
signed by enough roots or by an intermediate key that enough roots have signed. This module
builds those blocks with the same signature scheme the agent verifies: RSASSA-PSS with SHA-256,
MGF1-SHA-256 and a 32-byte salt, Base64 encoded.

Keys travel as single-line Base64 texts: private keys as PKCS #1 RSAPrivateKey DER, public keys
as X.509 SubjectPublicKeyInfo DER.
"""

import base64
import datetime
import hashlib

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.oid import NameOID

SALT_LENGTH = 32

__all__ = [
    "generate_key", "load_private_key", "load_public_key", "private_key_text", "public_key_text",
    "private_key_pem", "sign", "verify",
    "root_update_message", "revocation_message", "blacklist_message", "intermediate_message",
    "certificate_message", "certificate_body",
    "root_signature_line", "root_update_block", "revocation_block", "intermediate_block",
    "blacklist_block", "certificate_block",
    "self_signed_certificate", "certificate_id", "certificate_public_key_text",
]


def _pss():
    return padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=SALT_LENGTH)


def _bytes(message):
    return message.encode("utf-8") if isinstance(message, str) else bytes(message)


# --- keys -------------------------------------------------------------------------------------

def generate_key(bits=2048):
    """A new RSA private key (public exponent 65537)."""
    return rsa.generate_private_key(public_exponent=65537, key_size=bits)


def load_private_key(text):
    """Reads a PEM private key or a single-line Base64 PKCS #1 / PKCS #8 DER text."""
    data = _bytes(text).strip()
    if data.startswith(b"-----"):
        return serialization.load_pem_private_key(data, password=None)
    return serialization.load_der_private_key(base64.b64decode(data, validate=True), password=None)


def load_public_key(text):
    """Reads a PEM public key or a single-line Base64 SubjectPublicKeyInfo DER text."""
    data = _bytes(text).strip()
    if data.startswith(b"-----"):
        return serialization.load_pem_public_key(data)
    return serialization.load_der_public_key(base64.b64decode(data, validate=True))


def private_key_text(key):
    der = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.TraditionalOpenSSL,
                            serialization.NoEncryption())
    return base64.b64encode(der).decode("ascii")


def private_key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                             serialization.NoEncryption()).decode("ascii")


def public_key_text(key):
    """Base64 SubjectPublicKeyInfo of a private or public key."""
    if hasattr(key, "public_key"):
        key = key.public_key()
    der = key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return base64.b64encode(der).decode("ascii")


def sign(key, message):
    return base64.b64encode(key.sign(_bytes(message), _pss(), hashes.SHA256())).decode("ascii")


def verify(public_key, message, signature):
    """True when `signature` (Base64) is a valid signature of `message` by `public_key` (object or text)."""
    if isinstance(public_key, (str, bytes)):
        public_key = load_public_key(public_key)
    try:
        raw = base64.b64decode(_bytes(signature), validate=True)
        public_key.verify(raw, _bytes(message), _pss(), hashes.SHA256())
        return True
    except (InvalidSignature, ValueError):
        return False


# --- signed strings ---------------------------------------------------------------------------

def root_update_message(name, idx, key_text):
    return ":root-update:%s:%d:%s:end:" % (name, idx, key_text)


def revocation_message(name, idx):
    return ":revocation:%s:%d:end:" % (name, idx)


def blacklist_message(cert_id, idx):
    return ":blacklist:%s:%d:end:" % (cert_id, idx)


def intermediate_message(name, key_text):
    return ":intermediate:%s:%s:end:" % (name, key_text)


def certificate_body(cert_pem):
    """The Base64 body of a PEM block: its non-empty lines not starting with a dash, joined."""
    return "".join(line for line in cert_pem.split("\n") if line and not line.startswith("-"))


def certificate_message(cert_id, key_text, cert_pem):
    return ":certificate:%s:%s:%s:end:" % (cert_id, key_text, certificate_body(cert_pem))


# --- blocks -----------------------------------------------------------------------------------
# `signers` are (root name, private key) pairs. Every block ends with a line feed.

def root_signature_line(root_name, key, message):
    return "signature: %s,%s\n" % (root_name, sign(key, message))


def _root_signatures(signers, message):
    return "".join(root_signature_line(name, key, message) for name, key in signers)


def root_update_block(name, idx, key_text, signers):
    message = root_update_message(name, idx, key_text)
    return ("root-update: %s\nidx: %d\nkey: %s\n" % (name, idx, key_text)) + _root_signatures(signers, message)


def revocation_block(name, idx, signers):
    message = revocation_message(name, idx)
    return ("revocation: %s\nidx: %d\n" % (name, idx)) + _root_signatures(signers, message)


def intermediate_block(name, key_text, signers):
    message = intermediate_message(name, key_text)
    return ("intermediate: %s\nkey: %s\n" % (name, key_text)) + _root_signatures(signers, message)


def blacklist_block(cert_id, idx, intermediate_key, intermediate):
    """`intermediate` is the text of the intermediate block whose key is `intermediate_key`."""
    signature = sign(intermediate_key, blacklist_message(cert_id, idx))
    return "blacklist: %s\nidx: %d\nsignature: %s\n%s" % (cert_id, idx, signature, intermediate)


def certificate_block(cert_id, key_text, cert_pem, intermediate_key, intermediate):
    pem = cert_pem if cert_pem.endswith("\n") else cert_pem + "\n"
    signature = sign(intermediate_key, certificate_message(cert_id, key_text, pem))
    return "certificate: %s\nkey: %s\n%ssignature: %s\n%s" % (cert_id, key_text, pem, signature, intermediate)


# --- certificates -----------------------------------------------------------------------------

def self_signed_certificate(key, common_name, dns_names=(), ip_addresses=(), days=3650):
    """PEM of a self-signed server certificate for `key`, usable as its own CA file."""
    import ipaddress

    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    alt_names = [x509.DNSName(d) for d in dns_names]
    alt_names += [x509.IPAddress(ipaddress.ip_address(a)) for a in ip_addresses]
    builder = (x509.CertificateBuilder()
               .subject_name(name).issuer_name(name)
               .public_key(key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(days=1))
               .not_valid_after(now + datetime.timedelta(days=days))
               .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True))
    if alt_names:
        builder = builder.add_extension(x509.SubjectAlternativeName(alt_names), critical=False)
    cert = builder.sign(key, hashes.SHA256())
    return cert.public_bytes(serialization.Encoding.PEM).decode("ascii")


def certificate_id(cert_pem):
    """Hex SHA-256 fingerprint of the certificate's DER form."""
    cert = x509.load_pem_x509_certificate(_bytes(cert_pem))
    return hashlib.sha256(cert.public_bytes(serialization.Encoding.DER)).hexdigest()


def certificate_public_key_text(cert_pem):
    cert = x509.load_pem_x509_certificate(_bytes(cert_pem))
    return public_key_text(cert.public_key())
