"""Writes the key-update test data of libfenlo: keys and signed documents.

Keys that already exist are kept, so the documents can be regenerated without the slow 4096-bit
key generation. Signatures use a random salt: regenerated documents differ byte for byte.
"""

import os

import keyupdate as ku

# name -> bits. Five roots so that a root update can gather four signers besides the replaced one.
KEYS = {
    "root1": 2048, "root2": 2048, "root3": 2048, "root4": 2048, "root5": 2048,
    "newroot": 4096,
    "inter1": 2048, "inter2": 2048,
    "short": 1024,
    "server": 2048,
}

OTHER_CERT_ID = "00ff00ff00ff00ff"


def _write(path, text):
    with open(path, "w", encoding="ascii", newline="\n") as f:
        f.write(text)


def _read(path):
    with open(path, encoding="ascii") as f:
        return f.read()


def load_or_make_keys(key_dir):
    os.makedirs(key_dir, exist_ok=True)
    keys = {}
    for name, bits in KEYS.items():
        path = os.path.join(key_dir, name + ".key")
        if os.path.exists(path):
            keys[name] = ku.load_private_key(_read(path))
        else:
            keys[name] = ku.generate_key(bits)
            _write(path, ku.private_key_text(keys[name]) + "\n")
        _write(os.path.join(key_dir, name + ".pub"), ku.public_key_text(keys[name]) + "\n")
    cert_path = os.path.join(key_dir, "server.crt")
    if not os.path.exists(cert_path):
        _write(cert_path, ku.self_signed_certificate(keys["server"], "localhost", ["localhost"], ["127.0.0.1"]))
    return keys, _read(cert_path)


def tamper(block):
    """The block with the Base64 of its last signature line altered in the middle."""
    lines = block.rstrip("\n").split("\n")
    last = lines[-1]
    middle = len(last) // 2
    lines[-1] = last[:middle] + ("A" if last[middle] != "A" else "B") + last[middle + 1:]
    return "\n".join(lines) + "\n"


def write_documents(data_dir, keys, cert_pem):
    text = {name: ku.public_key_text(key) for name, key in keys.items()}
    roots = lambda *names: [(n, keys[n]) for n in names]  # noqa: E731

    root_update = ku.root_update_block("root1", 1, text["newroot"], roots("root2", "root3", "root4", "root5"))
    _write(os.path.join(data_dir, "root-update.txt"), root_update)

    # After the root update, "root1" signs with the new key.
    new_roots = dict(keys, root1=keys["newroot"])
    signed_by = lambda *names: [(n, new_roots[n]) for n in names]  # noqa: E731
    inter1 = ku.intermediate_block("inter1", text["inter1"], signed_by("root1", "root2", "root3"))
    inter1_one_invalid = tamper(
        ku.intermediate_block("inter1", text["inter1"], signed_by("root2", "root3", "root4", "root5")))
    server_id = ku.certificate_id(cert_pem)
    doc = "".join([
        "# key update for the fenlo unit tests\n",
        "// written by tools/keyupdate\n",
        "\n",
        root_update,
        "\n",
        ku.revocation_block("inter2", 2, signed_by("root1", "root3")),
        "# a standalone intermediate changes nothing\n",
        inter1,
        ku.blacklist_block(OTHER_CERT_ID, 3, keys["inter1"], inter1),
        "\n",
        ku.certificate_block(server_id, text["server"], cert_pem, keys["inter1"], inter1_one_invalid),
    ])
    _write(os.path.join(data_dir, "full-chain.txt"), doc)
    _write(os.path.join(data_dir, "server-id.txt"), server_id + "\n")
    # A plain signature for the interoperability test: the message, then root1's signature of it.
    message = ":intermediate:made by python:end:"
    _write(os.path.join(data_dir, "python-signature.txt"), message + "\n" + ku.sign(keys["root1"], message) + "\n")


def main(data_dir):
    keys, cert_pem = load_or_make_keys(os.path.join(data_dir, "keys"))
    write_documents(data_dir, keys, cert_pem)
