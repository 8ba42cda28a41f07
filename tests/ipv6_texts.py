# The compressed text of each IPv6 address given as 32 hex digits a line, by
# Python's ipaddress module: the reference for the relay's own formatter.
import ipaddress
import sys

with open(sys.argv[1]) as f:
    for line in f:
        line = line.strip()
        if line:
            print(ipaddress.IPv6Address(bytes.fromhex(line)).compressed)
