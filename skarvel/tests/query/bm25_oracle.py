"""Scores single terms with BM25 after every commit of a history, from its own
model of the index built on the tokens alone: the reference the written
index's term queries are checked against.

Usage: bm25_oracle.py HISTORY (commit_history.py describes the file).

The model: the documents added between two commits form one segment (the
writer runs one worker on small batches, so it flushes only at commits); a
delete clears every live document holding its seq that was added before it,
wherever it lies. The history lists the segments each commit left, flushed
or merged, and the merges that made them; the oracle checks that layout
against its own documents (one flushed segment per batch, every merge the
live documents of its inputs stacked in order, every live document in one
segment and no segment without one) and takes N and the token totals from
it. While its segment lives, a deleted document still counts in N, in n
and in the field's token total.

A segment's token total of a field: for a flushed one, its documents'
tokens; for a merged one, summed over its inputs, an input's own total when
the merge kept all its documents, else the lengths its field norms give its
kept documents, or for a field without norms its total times the share of
its documents kept (in doubles, cut to an integer). An estimate, as the
merger makes it, not a recount.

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


class Layout:
    """The token totals of the segments the history names, checked as they
    are listed."""

    def __init__(self, history):
        self.norms = history.norms
        self.docs = {}  # uid -> Doc
        self.batches = set()  # the uids of each committed batch
        self.totals = {}  # (segment id, field) -> tokens

    def tokens(self, segment, field):
        key = (segment.id, field)
        if key not in self.totals:
            self.totals[key] = self._total(segment, field)
        return self.totals[key]

    def _total(self, segment, field):
        if segment.inputs is None:
            return sum(self.docs[u].lengths[field] for u in segment.uids)
        kept = set(segment.uids)
        total = 0
        for source in segment.inputs:
            alive = [u for u in source.uids if u in kept]
            if len(alive) == len(source.uids):
                total += self.tokens(source, field)
            elif self.norms[field]:
                total += sum(stored_length(self.docs[u].lengths[field]) for u in alive)
            else:
                total += int(float(self.tokens(source, field)) * len(alive) / len(source.uids))
        return total

    def check(self, segments):
        """Raises SystemExit when the listed segments are not a layout of the
        documents."""
        seen = set()
        for segment in segments:
            self._check_segment(segment)
            if not any(self.docs[u].alive for u in segment.uids):
                raise SystemExit("segment %s has no live document" % segment.id)
            if seen & set(segment.uids):
                raise SystemExit("segment %s shares documents with another" % segment.id)
            seen.update(segment.uids)
        missing = [u for u, d in self.docs.items() if d.alive and u not in seen]
        if missing:
            raise SystemExit("live documents in no segment: %s" % missing[:10])

    def _check_segment(self, segment):
        unknown = [u for u in segment.uids if u not in self.docs]
        if unknown:
            raise SystemExit("segment %s holds documents never committed: %s" % (segment.id, unknown[:10]))
        if segment.inputs is None:
            if tuple(segment.uids) not in self.batches:
                raise SystemExit("flushed segment %s is no batch" % segment.id)
            return
        kept = set(segment.uids)
        stacked = [u for source in segment.inputs for u in source.uids if u in kept]
        if stacked != segment.uids:
            raise SystemExit("merged segment %s is not its inputs' documents stacked" % segment.id)
        for source in segment.inputs:
            self._check_segment(source)


def answer(layout, num_fields, terms, segments):
    docs = [layout.docs[u] for segment in segments for u in segment.uids]
    num_docs = len(docs)
    tokens = [sum(layout.tokens(s, f) for s in segments) for f in range(num_fields)]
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
    history = commit_history.read_history(sys.argv[1])
    layout = Layout(history)
    batch = []
    by_seq = collections.defaultdict(list)
    out = []
    for op in history.ops:
        if isinstance(op, commit_history.Add):
            d = Doc(op)
            layout.docs[d.uid] = d
            batch.append(d.uid)
            by_seq[op.seq].append(d)
        elif isinstance(op, commit_history.Delete):
            # Everything holding the seq now was added before the delete.
            for d in by_seq.pop(op.seq, []):
                d.alive = False
        else:
            if batch:
                layout.batches.add(tuple(batch))
                batch = []
            layout.check(op.segments)
            out.extend(answer(layout, history.num_fields, history.terms, op.segments))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
