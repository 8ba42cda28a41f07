"""Reads the history of commits that the written-index reference tests give
their scripts: the terms to answer, then every operation that a commit made
durable, in the order the writer stamped them (operations a dropped writer
discarded are not in it), and the segments the index held after each
commit with the merges that made them.

One record a line, fields separated by tabs:
  fields F                  the number of text fields (the first line)
  norms N_0 .. N_F-1        1 for a text field with field norms, else 0
  term FIELD HEX            a term to answer at every commit: its field's
                            number and its bytes in hex, answered in the
                            order given
  add UID SEQ T_0 .. T_F-1  a document: its own number, its seq value and,
                            per text field, the tokens the index's analyzer
                            made of it, each in hex, separated by spaces
                            (empty for none)
  del SEQ                   deletes the documents holding SEQ that were
                            added before it
  docs ID UID..             the documents of segment ID, deleted ones too,
                            in doc-id order; before any other record names ID
  merge OUT IN..            segment OUT was merged from the segments IN, in
                            the merger's order (OUT may never be listed)
  segment ID                a segment of the index after the commit that
                            follows, in the reader's order
  commit                    everything above is committed: answer the terms
"""


class Add:
    def __init__(self, uid, seq, fields):
        self.uid = uid
        self.seq = seq
        self.fields = fields  # per text field, its tokens in hex


class Delete:
    def __init__(self, seq):
        self.seq = seq


class Segment:
    def __init__(self, segment_id, uids):
        self.id = segment_id
        self.uids = uids
        self.inputs = None  # the merged segments, in order; None for a flushed one


class Commit:
    def __init__(self, segments):
        self.segments = segments  # the index's, in the reader's order


class History:
    def __init__(self, num_fields, norms, terms, ops):
        self.num_fields = num_fields
        self.norms = norms  # per text field, whether it has field norms
        self.terms = terms  # [(field, hex token)]
        self.ops = ops  # [Add | Delete | Commit]


def read(path):
    """(number of text fields, [(field, hex token)], [Add | Delete | Commit])."""
    h = read_history(path)
    return h.num_fields, h.terms, h.ops


def read_history(path):
    num_fields = None
    norms = []
    terms = []
    ops = []
    segments = {}
    listed = []
    with open(path, encoding="ascii") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            kind = parts[0]
            if kind == "fields":
                num_fields = int(parts[1])
            elif kind == "term":
                terms.append((int(parts[1]), parts[2]))
            elif kind == "add":
                if len(parts) != 3 + num_fields:
                    raise SystemExit("an add of %d parts, not %d: %r" % (len(parts), 3 + num_fields, line))
                ops.append(Add(int(parts[1]), int(parts[2]), [p.split() for p in parts[3:]]))
            elif kind == "del":
                ops.append(Delete(int(parts[1])))
            elif kind == "norms":
                norms = [p == "1" for p in parts[1:]]
            elif kind == "docs":
                segments[parts[1]] = Segment(parts[1], [int(p) for p in parts[2:]])
            elif kind == "merge":
                segments[parts[1]].inputs = [segments[p] for p in parts[2:]]
            elif kind == "segment":
                listed.append(segments[parts[1]])
            elif kind == "commit":
                ops.append(Commit(listed))
                listed = []
            else:
                raise SystemExit("unknown record %r" % line)
    if num_fields is None:
        raise SystemExit("no fields record")
    if len(norms) != num_fields:
        raise SystemExit("norms for %d fields, not %d" % (len(norms), num_fields))
    return History(num_fields, norms, terms, ops)
