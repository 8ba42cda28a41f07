"""Answers boolean queries over a corpus with SQLite's FTS5, the reference the
clause scorers are checked against.

Usage: fts5_reference.py CORPUS QUERIES. CORPUS holds one document a line
(its doc id is its line number from 0), tokens separated by spaces; QUERIES
one FTS5 match expression a line. Prints, for each query, one line with the
matching doc ids in increasing order, separated by spaces.
"""
import sqlite3
import sys


def main():
    corpus_path, queries_path = sys.argv[1], sys.argv[2]
    db = sqlite3.connect(":memory:")
    db.execute("CREATE VIRTUAL TABLE docs USING fts5(body)")
    with open(corpus_path, encoding="ascii") as corpus:
        for doc_id, line in enumerate(corpus):
            db.execute("INSERT INTO docs(rowid, body) VALUES (?, ?)", (doc_id, line.rstrip("\n")))
    out = []
    with open(queries_path, encoding="ascii") as queries:
        for line in queries:
            rows = db.execute("SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY rowid", (line.rstrip("\n"),))
            out.append(" ".join(str(r[0]) for r in rows))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
