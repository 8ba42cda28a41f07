"""Replays a history of commits into Xapian and ranks its terms with Xapian's
BM25 after every commit: the reference a written index's term rankings are
checked against.

Usage: writer_xapian_reference.py HISTORY (commit_history.py describes the
file). Xapian keeps one document length (the sum of its wdfs), so each text
field gets a database of its own: every document is in each, numbered
UID + 1, with one posting per token of that field (the term "t<hex>") and
the boolean term "Q<seq>", which adds nothing to its length; a delete
removes the documents holding "Q<seq>", which are the ones added before it.
Xapian counts live documents only and keeps exact lengths.

Prints, per commit, a line "commit", then one line per term: "FREQ" (the
live documents holding it) and its matches as "UID:WEIGHT" in Xapian's rank
order (WEIGHT as Python's repr of the double).
"""
import sys

import xapian

import commit_history


def main():
    num_fields, terms, ops = commit_history.read(sys.argv[1])
    dbs = [xapian.WritableDatabase("", xapian.DB_BACKEND_INMEMORY) for _ in range(num_fields)]
    out = []
    for op in ops:
        if isinstance(op, commit_history.Add):
            for db, tokens in zip(dbs, op.fields):
                doc = xapian.Document()
                for token in tokens:
                    doc.add_term("t" + token)  # one more wdf per occurrence
                doc.add_boolean_term("Q%d" % op.seq)
                db.replace_document(op.uid + 1, doc)
        elif isinstance(op, commit_history.Delete):
            for db in dbs:
                db.delete_document("Q%d" % op.seq)
        else:
            out.append("commit")
            enquires = []
            for db in dbs:
                db.commit()
                enquire = xapian.Enquire(db)
                enquire.set_weighting_scheme(xapian.BM25Weight(1.2, 0, 1, 0.75, 0))
                enquires.append(enquire)
            for field, token in terms:
                db, enquire = dbs[field], enquires[field]
                term = "t" + token
                enquire.set_query(xapian.Query(term))
                mset = enquire.get_mset(0, max(db.get_doccount(), 1))
                pairs = ["%d:%r" % (m.docid - 1, m.weight) for m in mset]
                out.append(" ".join([str(db.get_termfreq(term))] + pairs))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
