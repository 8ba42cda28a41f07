"""Answers the search reference suite's queries with Xapian's BM25: the
reference for the documents each query matches, and for the order of
single-term rankings.

Usage: xapian_reference.py INPUT (reference_input.py describes the file).

Shapes that hold the same live documents are answered once: Xapian
counts only live documents (in N, n and the average length), so it is
given those alone, numbered UID + 1, with one posting per token. A tree
becomes AND, OR, AND_NOT and AND_MAYBE (reference_input.translate);
BM25Weight(1.2, 0, 1, 0.75, 0) is k1 1.2, b 0.75, with neither the query
length factor nor a floor on the normalised length.

Prints, per group of shapes, "group NAME,NAME...", then per query its
matches in Xapian's rank order: "UID:WEIGHT ..." (WEIGHT Python's repr of
the double).
"""
import sys

import xapian

import reference_input


def to_query(tree):
    q = reference_input.translate(
        tree,
        term=lambda w: xapian.Query(w),
        conj=lambda parts: xapian.Query(xapian.Query.OP_AND, parts),
        disj=lambda parts: xapian.Query(xapian.Query.OP_OR, parts),
        maybe=lambda required, optional: xapian.Query(xapian.Query.OP_AND_MAYBE, required, optional),
        exclude=lambda positive, negative: xapian.Query(xapian.Query.OP_AND_NOT, positive, negative),
    )
    return q


def main():
    docs, queries, shapes = reference_input.read(sys.argv[1])
    translated = [to_query(tree) for _, tree in queries]
    out = []
    for names, alive in reference_input.groups_by_alive(shapes):
        db = xapian.WritableDatabase("", xapian.DB_BACKEND_INMEMORY)
        for uid in sorted(alive):
            doc = xapian.Document()
            for token in docs[uid]:
                doc.add_term(token)  # one more wdf per occurrence
            db.replace_document(uid + 1, doc)
        db.commit()
        enquire = xapian.Enquire(db)
        enquire.set_weighting_scheme(xapian.BM25Weight(1.2, 0, 1, 0.75, 0))
        out.append("group " + ",".join(names))
        for q in translated:
            if q is None:
                out.append("")
                continue
            enquire.set_query(q)
            mset = enquire.get_mset(0, max(db.get_doccount(), 1))
            out.append(" ".join("%d:%r" % (m.docid - 1, m.weight) for m in mset))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
