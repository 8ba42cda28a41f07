#!/usr/bin/env python3
"""Reads the columnar format's u64 codecs, optional indexes and sortable
forms, written from the format's description alone, with struct and plain
integers. Arguments: codec:<file> prints the values of a codec byte and body,
optional:<file> the row count and docs of an optional index, sortable:<file>
the sortable form (hex) of each line "i <decimal>" or "f <hex bits>"."""
import struct
import sys

M64 = (1 << 64) - 1


def vint(b, pos):
    result, shift = 0, 0
    while True:
        if pos >= len(b):
            raise ValueError("VInt runs past the end")
        x = b[pos]
        pos += 1
        result |= (x & 0x7F) << shift
        shift += 7
        if x & 0x80:
            return result, pos


def width(x):
    n = x.bit_length()
    return 64 if n > 56 else n


class Packed:
    def __init__(self, data, w):
        self.big = int.from_bytes(data, "little")
        self.w = w
        self.mask = (1 << w) - 1

    def get(self, i):
        return (self.big >> (i * self.w)) & self.mask


def line_at(slope, intercept, x):
    p = (x * slope) & M64
    if p >= 1 << 63:
        p -= 1 << 64
    return (intercept + (p >> 32)) & M64


def stats(b, pos):
    lo, pos = vint(b, pos)
    gcd, pos = vint(b, pos)
    amp, pos = vint(b, pos)
    rows, pos = vint(b, pos)
    if gcd == 0:
        raise ValueError("gcd 0")
    return lo, gcd, amp, rows, pos


def codec(b):
    code = b[0]
    lo, gcd, amp, rows, pos = stats(b, 1)
    if code == 0:
        packed = Packed(b[pos:], width(amp))
        return [(lo + gcd * packed.get(i)) & M64 for i in range(rows)]
    if code == 1:
        slope, pos = vint(b, pos)
        intercept, pos = vint(b, pos)
        nbits = b[pos]
        packed = Packed(b[pos + 1:], nbits)
        return [(line_at(slope, intercept, x) + packed.get(x)) & M64 for x in range(rows)]
    if code == 2:
        (meta_len,) = struct.unpack("<I", b[-4:])
        meta_at = len(b) - 4 - meta_len
        data = b[pos:meta_at]
        mpos = meta_at
        out = []
        start = 0
        for k in range((rows + 511) // 512):
            slope, mpos = vint(b, mpos)
            intercept, mpos = vint(b, mpos)
            nbits = b[mpos]
            mpos += 1
            packed = Packed(data[start:], nbits)
            for x in range(min(512, rows - 512 * k)):
                q = (line_at(slope, intercept, x) + packed.get(x)) & M64
                out.append((lo + gcd * q) & M64)
            start += nbits * 64
        return out
    raise ValueError("codec byte %d" % code)


def optional(b):
    (nblocks,) = struct.unpack("<H", b[-2:])
    rows, pos = vint(b, 0)
    metas_at = len(b) - 2 - 4 * nblocks
    docs = []
    for i in range(nblocks):
        (entry,) = struct.unpack("<I", b[metas_at + 4 * i:metas_at + 4 * i + 4])
        block, count = entry & 0xFFFF, (entry >> 16) + 1
        base = block << 16
        if count < 5120:
            for k in range(count):
                (v,) = struct.unpack("<H", b[pos + 2 * k:pos + 2 * k + 2])
                docs.append(base + v)
            pos += 2 * count
        else:
            rank = 0
            for e in range(1024):
                bits, stored_rank = struct.unpack("<QH", b[pos + 10 * e:pos + 10 * e + 10])
                if stored_rank != rank:
                    raise ValueError("dense rank")
                for j in range(64):
                    if bits >> j & 1:
                        docs.append(base + 64 * e + j)
                rank += bin(bits).count("1")
            pos += 10240
    return rows, docs


def sortable(line):
    kind, text = line.split()
    if kind == "i":
        return (int(text) & M64) ^ (1 << 63)
    bits = int(text, 16)
    return bits ^ M64 if bits >> 63 else bits ^ (1 << 63)


def main():
    for arg in sys.argv[1:]:
        kind, path = arg.split(":", 1)
        with open(path, "rb") as f:
            b = f.read()
        if kind == "codec":
            print(" ".join(str(v) for v in codec(b)))
        elif kind == "optional":
            rows, docs = optional(b)
            print(" ".join(str(v) for v in [rows] + docs))
        else:
            print(" ".join("%x" % sortable(l) for l in b.decode().splitlines()))


main()
