"""Prints each IPv6 address of standard input (32 hex digits a line) in its
RFC 5952 text form, as Python's ipaddress module writes it."""
import ipaddress
import sys

for line in sys.stdin:
    line = line.strip()
    if line:
        print(ipaddress.IPv6Address(bytes.fromhex(line)).compressed)
