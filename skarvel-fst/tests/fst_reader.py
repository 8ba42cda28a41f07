#!/usr/bin/env python3
"""An independent reader of the FST byte format, written from its description
alone: lists every key of each FST file given, in order, one line each,
"<key as hex> <value>", and a line "end <number of keys in the footer>" after
each file. Used by the tests to catch a misreading that the builder and the
C++ reader share."""

import struct
import sys

COMMON = "te/oasripcnw.hlm-du012g=:bf3y5&_4v9678k%?xCDASFIBEjPTzRNM+LOqHG"
MASK = (1 << 64) - 1


def packed(data, pos, width):
    return int.from_bytes(data[pos:pos + width], "little") if width else 0


class Node:
    """The node whose state byte is at addr: its finality, final output and
    transitions (input, output, target) in increasing input order."""

    def __init__(self, data, version, addr):
        self.final = False
        self.final_output = 0
        self.trans = []
        if addr == 0:
            self.final = True
            return
        state = data[addr]
        kind = state >> 6
        if kind == 3:  # one transition to the node written just before
            idx = state & 63
            inp = ord(COMMON[idx - 1]) if idx else data[addr - 1]
            low = addr - (0 if idx else 1)
            self.trans = [(inp, 0, low - 1)]
        elif kind == 2:  # one transition with explicit target and output
            idx = state & 63
            pos = addr - 1
            if idx:
                inp = ord(COMMON[idx - 1])
            else:
                inp = data[pos]
                pos -= 1
            sizes = data[pos]
            t, o = sizes >> 4, sizes & 15
            low = pos - t - o
            out = packed(data, low, o)
            delta = packed(data, low + o, t)
            self.trans = [(inp, out, 0 if delta == 0 else low - delta)]
        else:  # any number of transitions, maybe final
            self.final = bool(state & 0x40)
            n = state & 63
            pos = addr - 1
            if n == 0:
                n = data[pos]
                if n == 1:
                    n = 256
                pos -= 1
            sizes = data[pos]
            t, o = sizes >> 4, sizes & 15
            pos -= 1
            if version >= 2 and n > 32:
                pos -= 256  # the input index: not needed to list keys
            # pos is now the highest input byte (transition 0).
            inputs_low = pos - n + 1
            deltas_low = inputs_low - n * t
            outs_low = deltas_low - n * o
            low = outs_low - (o if self.final and o else 0)
            if self.final and o:
                self.final_output = packed(data, low, o)
            for i in range(n):
                inp = data[pos - i]
                delta = packed(data, inputs_low - (i + 1) * t, t)
                out = packed(data, deltas_low - (i + 1) * o, o)
                # Deltas count from the node's lowest address.
                self.trans.append((inp, out, 0 if delta == 0 else low - delta))


def list_keys(data):
    version, = struct.unpack_from("<Q", data, 0)
    num_keys, root = struct.unpack_from("<QQ", data, len(data) - 16)
    out = []
    stack = [(root, b"", 0)]
    # Depth first, transitions in increasing input order: keys come sorted.
    while stack:
        addr, key, acc = stack.pop()
        node = Node(data, version, addr)
        if node.final:
            out.append((key, (acc + node.final_output) & MASK))
        for inp, o, target in reversed(node.trans):
            stack.append((target, key + bytes([inp]), (acc + o) & MASK))
    return out, num_keys


def main():
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            data = f.read()
        keys, num_keys = list_keys(data)
        for key, value in keys:
            print(key.hex(), value)
        print("end", num_keys)


if __name__ == "__main__":
    main()
