"""Reads the history of commits that the written-index reference tests give
their scripts: the terms to answer, then every operation that a commit made
durable, in the order the writer stamped them (operations a dropped writer
discarded are not in it).

One record a line, fields separated by tabs:
  fields F                  the number of text fields (the first line)
  term FIELD HEX            a term to answer at every commit: its field's
                            number and its bytes in hex, answered in the
                            order given
  add UID SEQ T_0 .. T_F-1  a document: its own number, its seq value and,
                            per text field, the tokens the index's analyzer
                            made of it, each in hex, separated by spaces
                            (empty for none)
  del SEQ                   deletes the documents holding SEQ that were
                            added before it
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


class Commit:
    pass


def read(path):
    """(number of text fields, [(field, hex token)], [Add | Delete | Commit])."""
    num_fields = None
    terms = []
    ops = []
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
            elif kind == "commit":
                ops.append(Commit())
            else:
                raise SystemExit("unknown record %r" % line)
    if num_fields is None:
        raise SystemExit("no fields record")
    return num_fields, terms, ops
