"""Ranks single-term queries with Xapian's BM25, the reference the term
scorer's order is checked against.

Usage: xapian_bm25_reference.py CORPUS TERMS. CORPUS holds one document a
line (its doc id is its line number from 0), raw text; each is tokenised as
the lower-case ASCII words [a-z]+ of its lower-cased bytes, every token one
posting (so a document's length is its token count). TERMS holds one term a
line.

Prints first "docs N length L", Xapian's document count and total length;
then, for each term, one line "TERM FREQ" followed by the matching docs as
"DOC:WEIGHT" pairs in Xapian's rank order (WEIGHT as Python's repr of the
double).
"""
import re
import sys

import xapian

WORD = re.compile(rb"[a-z]+")


def main():
    corpus_path, terms_path = sys.argv[1], sys.argv[2]
    db = xapian.WritableDatabase("", xapian.DB_BACKEND_INMEMORY)
    total = 0
    with open(corpus_path, "rb") as corpus:
        for doc_id, line in enumerate(corpus):
            doc = xapian.Document()
            tokens = WORD.findall(line.lower())
            for token in tokens:
                doc.add_term(token)  # one more wdf per occurrence
            total += len(tokens)
            # Xapian numbers documents from 1.
            db.replace_document(doc_id + 1, doc)
    db.commit()
    if db.get_doccount() and abs(db.get_avlength() * db.get_doccount() - total) > 1e-6 * total:
        raise SystemExit("xapian's average length %r disagrees with %d tokens" % (db.get_avlength(), total))
    out = ["docs %d length %d" % (db.get_doccount(), total)]
    enquire = xapian.Enquire(db)
    enquire.set_weighting_scheme(xapian.BM25Weight(1.2, 0, 1, 0.75, 0))
    with open(terms_path, "rb") as terms:
        for raw in terms:
            term = raw.rstrip(b"\n")
            enquire.set_query(xapian.Query(term))
            mset = enquire.get_mset(0, db.get_doccount())
            pairs = ["%d:%r" % (m.docid - 1, m.weight) for m in mset]
            out.append(" ".join([term.decode("ascii"), str(db.get_termfreq(term))] + pairs))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
