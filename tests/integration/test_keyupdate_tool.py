"""The key-update signing library and its command line (tools/keyupdate)."""

import os
import subprocess
import sys

import pytest

REPO = os.path.join(os.path.dirname(__file__), "..", "..")
TOOLS = os.path.join(REPO, "tools")
KEYS = os.path.join(REPO, "libfenlo", "tests", "data", "keyupdate", "keys")
sys.path.append(TOOLS)
import keyupdate as ku  # noqa: E402


def key_text(name, kind):
    with open(os.path.join(KEYS, name + "." + kind), encoding="ascii") as f:
        return f.read().strip()


def run_cli(*args):
    return subprocess.run([sys.executable, "-m", "keyupdate", *args], cwd=TOOLS, capture_output=True, text=True,
                          timeout=60)


def test_signature_verifies_only_for_its_message_and_key():
    key = ku.load_private_key(key_text("root1", "key"))
    signature = ku.sign(key, ":revocation:inter2:2:end:")
    assert ku.verify(key_text("root1", "pub"), ":revocation:inter2:2:end:", signature)
    assert not ku.verify(key_text("root1", "pub"), ":revocation:inter2:3:end:", signature)
    assert not ku.verify(key_text("root2", "pub"), ":revocation:inter2:2:end:", signature)
    assert not ku.verify(key_text("root1", "pub"), ":revocation:inter2:2:end:", "not base64!")


def test_committed_public_keys_belong_to_their_private_keys():
    for name in ("root1", "root5", "newroot", "inter1", "server"):
        assert ku.public_key_text(ku.load_private_key(key_text(name, "key"))) == key_text(name, "pub"), name


def test_blocks_carry_the_signed_strings_the_agent_checks():
    inter_key = ku.load_private_key(key_text("inter1", "key"))
    roots = [(n, ku.load_private_key(key_text(n, "key"))) for n in ("root1", "root2", "root3")]
    inter = ku.intermediate_block("inter1", key_text("inter1", "pub"), roots)
    lines = inter.rstrip("\n").split("\n")
    assert lines[0] == "intermediate: inter1"
    assert lines[1] == "key: " + key_text("inter1", "pub")
    message = ":intermediate:inter1:%s:end:" % key_text("inter1", "pub")
    for (name, _), line in zip(roots, lines[2:]):
        signer, signature = line[len("signature: "):].split(",")
        assert signer == name
        assert ku.verify(key_text(name, "pub"), message, signature)

    pem = "-----BEGIN CERTIFICATE-----\nAAAA\nBBBB\n-----END CERTIFICATE-----\n"
    block = ku.certificate_block("ab12", key_text("server", "pub"), pem, inter_key, inter)
    head = block.split("\n")
    assert head[:6] == ["certificate: ab12", "key: " + key_text("server", "pub"), "-----BEGIN CERTIFICATE-----",
                        "AAAA", "BBBB", "-----END CERTIFICATE-----"]
    signature = head[6][len("signature: "):]
    assert ku.verify(key_text("inter1", "pub"),
                     ":certificate:ab12:%s:AAAABBBB:end:" % key_text("server", "pub"), signature)
    assert block.endswith(inter)


@pytest.mark.parametrize("message,expected", [(":blacklist:ab:1:end:", 0), (":blacklist:ab:2:end:", 1)])
def test_command_line_signs_and_verifies(message, expected):
    signed = run_cli("sign", os.path.join(KEYS, "root4.key"), ":blacklist:ab:1:end:")
    assert signed.returncode == 0, signed.stderr
    verified = run_cli("verify", os.path.join(KEYS, "root4.pub"), message, signed.stdout.strip())
    assert verified.returncode == expected, verified.stderr


def test_command_line_writes_a_certificate_update():
    cert = os.path.join(KEYS, "server.crt")
    result = run_cli("certificate-update", "--root", "root1=" + os.path.join(KEYS, "root1.key"),
                     "--root", "root2=" + os.path.join(KEYS, "root2.key"),
                     "--root", "root3=" + os.path.join(KEYS, "root3.key"),
                     "--intermediate", "inter1=" + os.path.join(KEYS, "inter1.key"),
                     cert, os.path.join(KEYS, "server.key"))
    assert result.returncode == 0, result.stderr
    with open(cert, encoding="ascii") as f:
        cert_pem = f.read()
    lines = result.stdout.split("\n")
    assert lines[0] == "certificate: " + ku.certificate_id(cert_pem)
    assert lines[1] == "key: " + key_text("server", "pub")
    assert "intermediate: inter1" in lines
    assert sum(1 for line in lines if line.startswith("signature: root")) == 3
