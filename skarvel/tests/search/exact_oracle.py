"""Answers the search reference suite's queries on every shape from its own
model of the index: the exact reference the engine's pages are checked
against.

Usage: exact_oracle.py INPUT (reference_input.py describes the file).

The model: postings are maps from a word to {uid: term frequency}; the
statistics of a shape count every document its segments hold, deleted
ones included: N, the field's token total and each word's n. A merge
keeps only live documents and, not knowing their exact lengths, counts
the tokens of a segment it merged that had deletes by the lengths its
live documents' field-norm ids stand for (of one without deletes, its
exact total). BM25 as the
engine defines it, every operation rounded to a 32-bit float (struct) and
the logarithm libm's logf (ctypes):
  avg = f32(tokens) / f32(N)
  idf = logf(1 + (f32(N - n) + 0.5) / (f32(n) + 0.5))
  weight = idf * 2.2
  norm(id) = ((dl(id) * 0.75) / avg + 0.25) * 1.2
  score = tf / (norm(id) + tf) * weight
with dl(id) the field-norm table's length of the document's id (the
largest entry at most its token count).

Matching: a word matches the documents holding it. A boolean node with
minimum m matches, among the documents no must-not clause matches, those
that match every must clause and at least m should clauses; with m = 0
the shoulds are optional beside musts and a union without them; fewer
shoulds than m match nothing, and so does a node of must-nots alone. Its
score is the sum, in clause order, of its matching must and should
clauses' scores; a lone clause's is the clause's own.

Prints, per shape, "shape NAME", then per query its live matches best
first: "UID:BITS ..." (BITS the f32 score's hex), ordered by score, then
segment ordinal, then doc id.
"""
import bisect
import collections
import ctypes
import ctypes.util
import os
import sys

import reference_input

# The f32 rounding, the BM25 constants and the field-norm table of the
# term-query oracle beside the written-index tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "query"))
from bm25_oracle import B, K1, K1_PLUS_1, ONE_MINUS_B, TABLE, f32, f32_bits as bits  # noqa: E402

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.logf.restype = ctypes.c_float
_libm.logf.argtypes = [ctypes.c_float]


def fieldnorm_id(count):
    return bisect.bisect_right(TABLE, count) - 1


class Statistics:
    """One shape's corpus figures and each word's scores by (tf, id)."""

    def __init__(self, shape, present, postings, lengths):
        self.num_docs = len(present)
        if shape.merged_from:
            self.tokens = 0
            for segment in shape.merged_from:
                if shape.dead.intersection(segment):
                    self.tokens += sum(TABLE[fieldnorm_id(lengths[u])] for u in segment if u not in shape.dead)
                else:
                    self.tokens += sum(lengths[u] for u in segment)
        else:
            self.tokens = sum(lengths[u] for u in present)
        self.present = present
        self.postings = postings
        self.ids = {u: fieldnorm_id(lengths[u]) for u in present}
        self.avg = f32(f32(self.tokens) / f32(self.num_docs)) if self.num_docs else 1.0
        self.norm = [f32(f32(f32(f32(f32(dl) * B) / self.avg) + ONE_MINUS_B) * K1) for dl in TABLE]
        self.weights = {}

    def weight(self, word):
        if word not in self.weights:
            n = sum(1 for u in self.postings.get(word, {}) if u in self.present)
            inner = f32(f32(f32(self.num_docs - n) + 0.5) / f32(f32(n) + 0.5))
            idf = f32(_libm.logf(f32(1.0 + inner)))
            self.weights[word] = f32(idf * K1_PLUS_1)
        return self.weights[word]

    def term(self, word, live):
        """{uid: score} of the live documents holding word."""
        w = self.weight(word)
        out = {}
        cache = {}
        for uid, tf in self.postings.get(word, {}).items():
            if uid not in live:
                continue
            key = (tf, self.ids[uid])
            if key not in cache:
                t = f32(tf)
                cache[key] = f32(f32(t / f32(self.norm[key[1]] + t)) * w)
            out[uid] = cache[key]
        return out


def evaluate(tree, stats, live):
    """{uid: score} of the tree's live matches."""
    if tree[0] == "term":
        return stats.term(tree[1], live)
    _, minimum, clauses = tree
    parts = [(occ, evaluate(sub, stats, live)) for occ, sub in clauses]
    musts = [p for o, p in parts if o == "+"]
    shoulds = [p for o, p in parts if o == "?"]
    excluded = set().union(*[p.keys() for o, p in parts if o == "-"])
    if len(shoulds) < minimum or (not musts and not shoulds):
        return {}
    if musts:
        candidates = set(musts[0]).intersection(*musts[1:])
    else:
        candidates = set().union(*[p.keys() for p in shoulds])
    need = max(minimum, 0 if musts else 1)
    out = {}
    for uid in candidates - excluded:
        if sum(1 for p in shoulds if uid in p) < need:
            continue
        total = None
        for occ, p in parts:
            if occ != "-" and uid in p:
                total = p[uid] if total is None else f32(total + p[uid])
        out[uid] = total
    return out


def main():
    docs, queries, shapes = reference_input.read(sys.argv[1])
    postings = collections.defaultdict(dict)
    for uid, tokens in docs.items():
        for word, tf in collections.Counter(tokens).items():
            postings[word][uid] = tf
    lengths = {uid: len(tokens) for uid, tokens in docs.items()}
    out = []
    for shape in shapes:
        address = {uid: (s, d) for s, seg in enumerate(shape.segments) for d, uid in enumerate(seg)}
        stats = Statistics(shape, set(address), postings, lengths)
        live = shape.alive()
        out.append("shape " + shape.name)
        for _, tree in queries:
            scored = evaluate(tree, stats, live)
            ranked = sorted(scored.items(), key=lambda e: (-e[1], address[e[0]]))
            out.append(" ".join("%d:%08x" % (uid, bits(s)) for uid, s in ranked))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
