"""Command line of the key-update signing library.

  python3 -m keyupdate genkey BITS FILE           new private key, Base64 PKCS #1 DER text
  python3 -m keyupdate pubkey KEYFILE             Base64 SubjectPublicKeyInfo of a private key
  python3 -m keyupdate sign KEYFILE MESSAGE       Base64 RSASSA-PSS signature of MESSAGE
  python3 -m keyupdate verify PUBKEY MESSAGE SIG  exit 0 when SIG verifies, 1 when not
  python3 -m keyupdate certificate-update --root NAME=KEYFILE... --intermediate NAME=KEYFILE CERT KEYFILE
                                                  document pinning CERT (PEM) and its key
  python3 -m keyupdate fixtures DATADIR           regenerate the unit-test keys and documents

Run with tools/ on the module path, e.g. PYTHONPATH=tools /usr/bin/python3 -m keyupdate ...
PUBKEY and KEYFILE may be a file or, for PUBKEY, the Base64 text itself.
"""

import argparse
import os
import sys

import keyupdate as ku


def _text(arg):
    if os.path.exists(arg):
        with open(arg, encoding="ascii") as f:
            return f.read().strip()
    return arg


def _named_keys(specs):
    out = []
    for spec in specs:
        name, sep, path = spec.partition("=")
        if not sep:
            raise SystemExit("expected NAME=KEYFILE, got %r" % spec)
        out.append((name, ku.load_private_key(_text(path))))
    return out


def main(argv=None):
    parser = argparse.ArgumentParser(prog="keyupdate", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("genkey")
    p.add_argument("bits", type=int)
    p.add_argument("file")
    p = sub.add_parser("pubkey")
    p.add_argument("keyfile")
    p = sub.add_parser("sign")
    p.add_argument("keyfile")
    p.add_argument("message")
    p = sub.add_parser("verify")
    p.add_argument("pubkey")
    p.add_argument("message")
    p.add_argument("signature")
    p = sub.add_parser("certificate-update")
    p.add_argument("--root", action="append", default=[], required=True)
    p.add_argument("--intermediate", required=True)
    p.add_argument("--id", help="certificate ID (default: SHA-256 fingerprint)")
    p.add_argument("cert")
    p.add_argument("keyfile", help="the certificate's private key (its public half is pinned)")
    p = sub.add_parser("fixtures")
    p.add_argument("datadir")
    args = parser.parse_args(argv)

    if args.command == "genkey":
        with open(args.file, "w", encoding="ascii") as f:
            f.write(ku.private_key_text(ku.generate_key(args.bits)) + "\n")
    elif args.command == "pubkey":
        print(ku.public_key_text(ku.load_private_key(_text(args.keyfile))))
    elif args.command == "sign":
        print(ku.sign(ku.load_private_key(_text(args.keyfile)), args.message))
    elif args.command == "verify":
        return 0 if ku.verify(_text(args.pubkey), args.message, args.signature) else 1
    elif args.command == "certificate-update":
        (inter_name, inter_key), = _named_keys([args.intermediate])
        cert_pem = _text(args.cert) + "\n"
        key_text = ku.public_key_text(ku.load_private_key(_text(args.keyfile)))
        inter = ku.intermediate_block(inter_name, ku.public_key_text(inter_key), _named_keys(args.root))
        sys.stdout.write(ku.certificate_block(args.id or ku.certificate_id(cert_pem), key_text, cert_pem,
                                              inter_key, inter))
    elif args.command == "fixtures":
        from keyupdate import fixtures
        fixtures.main(args.datadir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
