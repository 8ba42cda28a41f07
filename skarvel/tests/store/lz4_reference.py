"""LZ4 blocks through python3-lz4, a reference independent of liblz4's C
interface as the store calls it. Each input line is "d HEX" (a stored block:
u32 little-endian uncompressed length, then the LZ4 block) or "c HEX" (the
bytes of a block before compression); each output line is the hex of the
decompressed bytes, or of the stored form python3-lz4 makes (its own u32
length prefix, then its LZ4 block)."""
import sys

import lz4.block


def main():
    out = []
    for line in open(sys.argv[1]):
        op, _, data = line.strip().partition(" ")
        raw = bytes.fromhex(data)
        if op == "d":
            out.append(lz4.block.decompress(raw).hex())
        elif op == "c":
            out.append(lz4.block.compress(raw, mode="default", store_size=True).hex())
        else:
            raise SystemExit("unknown op " + op)
    sys.stdout.write("".join(o + "\n" for o in out))


main()
