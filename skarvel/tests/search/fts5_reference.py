"""Answers the search reference suite's queries with SQLite FTS5: the
reference for the documents each query matches.

Usage: fts5_reference.py INPUT (reference_input.py describes the file).

Shapes that hold the same live documents are answered once, from a table
of those documents, the UID the rowid. A tree becomes FTS5's AND, OR and
NOT over quoted words (reference_input.translate); an optional clause
beside required ones does not change what matches, so it is left out.

Prints, per group of shapes, "group NAME,NAME...", then per query the
rowids that match it, in increasing order.
"""
import sqlite3
import sys

import reference_input


def to_match(tree):
    return reference_input.translate(
        tree,
        term=lambda w: '"%s"' % w,
        conj=lambda parts: "(" + " AND ".join(parts) + ")",
        disj=lambda parts: "(" + " OR ".join(parts) + ")",
        maybe=lambda required, optional: required,
        exclude=lambda positive, negative: "(%s NOT %s)" % (positive, negative),
    )


def main():
    docs, queries, shapes = reference_input.read(sys.argv[1])
    translated = [to_match(tree) for _, tree in queries]
    out = []
    for names, alive in reference_input.groups_by_alive(shapes):
        db = sqlite3.connect(":memory:")
        db.execute("CREATE VIRTUAL TABLE docs USING fts5(body)")
        db.executemany("INSERT INTO docs(rowid, body) VALUES (?, ?)",
                       [(uid, " ".join(docs[uid])) for uid in sorted(alive)])
        out.append("group " + ",".join(names))
        for match in translated:
            if match is None:
                out.append("")
                continue
            rows = db.execute("SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY rowid", (match,))
            out.append(" ".join(str(r[0]) for r in rows))
        db.close()
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
