"""Prints the v3 onion address of each Ed25519 public key given as an argument
(64 hex digits), built as Tor's rendezvous specification, version 3, defines
it, with Python's own SHA3-256 and base32."""
import base64
import hashlib
import sys

VERSION = b"\x03"

for arg in sys.argv[1:]:
    pubkey = bytes.fromhex(arg)
    checksum = hashlib.sha3_256(b".onion checksum" + pubkey + VERSION).digest()[:2]
    print(base64.b32encode(pubkey + checksum + VERSION).decode("ascii").lower() + ".onion")
