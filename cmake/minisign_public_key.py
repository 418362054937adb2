#!/usr/bin/env python3
"""Writes a minisign public key file for an Ed25519 public key.

  minisign_public_key.py <public key DER (SubjectPublicKeyInfo)> <output .pub>

The key id is the first 8 bytes of BLAKE2b-512 over the raw key, as the
program derives it from the secret key when signing.
"""
import base64
import hashlib
import sys

der = open(sys.argv[1], "rb").read()
if len(der) != 44:
    sys.exit("not an Ed25519 public key: %s" % sys.argv[1])
key = der[-32:]
key_id = hashlib.blake2b(key, digest_size=64).digest()[:8]
line = base64.b64encode(b"Ed" + key_id + key).decode()
with open(sys.argv[2], "w") as out:
    out.write("untrusted comment: minisign public key %s\n%s\n" % (key_id[::-1].hex().upper(), line))
