#!/usr/bin/env python3
"""Packs blocks of 128 values in the postings' 4-lane layout, written from the
format's description alone: value i goes to lane i % 4; each lane packs its 32
values into consecutive 32-bit words, least significant bits first, a value
continuing at bit 0 of the next word when it does not fit; the block is b rows
of 16 bytes, row k holding word k of lanes 0..3, each word little-endian.

Input lines: "width v0 ... v127". Output lines: the packed block in hex."""
import struct
import sys


def pack(width, values):
    lanes = []
    for lane in range(4):
        bits = 0
        for j, v in enumerate(values[lane::4]):
            bits |= v << (j * width)
        lanes.append([(bits >> (32 * k)) & 0xFFFFFFFF for k in range(width)])
    out = bytearray()
    for k in range(width):
        for lane in range(4):
            out += struct.pack("<I", lanes[lane][k])
    return bytes(out)


for line in sys.stdin:
    fields = [int(x) for x in line.split()]
    width, values = fields[0], fields[1:]
    assert len(values) == 128 and all(v < (1 << width) for v in values)
    print(pack(width, values).hex())
