"""Scores single terms with BM25 after every commit of a history, from its own
model of the index built on the tokens alone: the reference the written
index's term queries are checked against.

Usage: bm25_oracle.py HISTORY (commit_history.py describes the file).

The model: the documents added between two commits form one segment (the
writer runs one worker on small batches, so it flushes only at commits); a
delete clears every live document holding its seq that was added before it,
wherever it lies; at each commit the segments left without a live document
are dropped. While its segment lives, a deleted document still counts in N,
in n and in the field's token total.

BM25 as the engine defines it, every operation rounded to a 32-bit float
(struct, not numpy): idf = ln(1 + (N - n + 0.5) / (n + 0.5)), the f32
difference taken in integers; avg = f32(tokens) / f32(N); a document's
length is its token count through the field-norm table (the largest
entry at most the count); norm = (dl * b / avg + (1 - b)) * k1;
score = tf / (norm + tf) * (idf * (k1 + 1)); k1 1.2, b 0.75.

Prints, per commit, "commit N TOKENS_0 .. TOKENS_F-1" (documents of the
live segments, deleted ones included, and each text field's tokens there),
then one line per term: "n UID:BITS ...", its n and every live match with
its score as the hex of its f32 bits, in increasing UID order.
"""
import bisect
import collections
import math
import struct
import sys

import commit_history

_F32 = struct.Struct("<f")


def f32(x):
    return _F32.unpack(_F32.pack(x))[0]


def f32_bits(x):
    return struct.unpack("<I", _F32.pack(x))[0]


K1 = f32(1.2)
B = f32(0.75)
ONE_MINUS_B = f32(0.25)
K1_PLUS_1 = f32(2.2)


def fieldnorm_table():
    # Exact up to 40, then groups of eight ids whose step doubles from 2
    # (the last group has seven).
    table = list(range(41))
    step = 2
    while len(table) < 256:
        for _ in range(8):
            if len(table) == 256:
                break
            table.append(table[-1] + step)
        step *= 2
    return table


TABLE = fieldnorm_table()


def stored_length(count):
    return TABLE[bisect.bisect_right(TABLE, count) - 1]


class Doc:
    def __init__(self, add):
        self.uid = add.uid
        self.seq = add.seq
        self.alive = True
        self.lengths = [len(tokens) for tokens in add.fields]
        self.tfs = [collections.Counter(tokens) for tokens in add.fields]


def term_weight(num_docs, doc_freq, tokens):
    avg = f32(f32(tokens) / f32(num_docs))
    idf = f32(math.log(f32(1.0 + f32(f32(f32(num_docs - doc_freq) + 0.5) / f32(f32(doc_freq) + 0.5)))))
    return avg, f32(idf * K1_PLUS_1)


def score(tf, length, avg, weight):
    dl = f32(stored_length(length))
    norm = f32(f32(f32(f32(dl * B) / avg) + ONE_MINUS_B) * K1)
    tf = f32(tf)
    return f32(f32(tf / f32(norm + tf)) * weight)


def answer(num_fields, terms, segments):
    docs = [d for segment in segments for d in segment]
    num_docs = len(docs)
    tokens = [sum(d.lengths[f] for d in docs) for f in range(num_fields)]
    holders = collections.defaultdict(list)  # (field, token) -> docs holding it
    for d in docs:
        for f in range(num_fields):
            for token in d.tfs[f]:
                holders[(f, token)].append(d)
    out = ["commit %d %s" % (num_docs, " ".join(str(t) for t in tokens))]
    for field, token in terms:
        held = holders.get((field, token), [])
        line = [str(len(held))]
        live = sorted((d for d in held if d.alive), key=lambda d: d.uid)
        if live:
            avg, weight = term_weight(num_docs, len(held), tokens[field])
            for d in live:
                s = score(d.tfs[field][token], d.lengths[field], avg, weight)
                line.append("%d:%08x" % (d.uid, f32_bits(s)))
        out.append(" ".join(line))
    return out


def main():
    num_fields, terms, ops = commit_history.read(sys.argv[1])
    segments = []
    batch = []
    by_seq = collections.defaultdict(list)
    out = []
    for op in ops:
        if isinstance(op, commit_history.Add):
            d = Doc(op)
            batch.append(d)
            by_seq[op.seq].append(d)
        elif isinstance(op, commit_history.Delete):
            # Everything holding the seq now was added before the delete.
            for d in by_seq.pop(op.seq, []):
                d.alive = False
        else:
            if batch:
                segments.append(batch)
                batch = []
            segments = [s for s in segments if any(d.alive for d in s)]
            out.extend(answer(num_fields, terms, segments))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
