"""Indexes documents in an SQLite FTS5 table and prints its vocabulary, the
reference the postings writers' output is checked against.

Usage: fts5_reference.py DOCS COLUMNS. DOCS holds one document a line: its
rowid, then one tab-separated text per column, each of tokens joined by
spaces (every token an ASCII word FTS5's tokenizer keeps whole). COLUMNS is
the number of columns.

Prints, from fts5vocab 'col', one line "col TERM COLUMN DOCS COUNT" per
term and column (the documents holding the term in that column and its
occurrences there), and from fts5vocab 'instance' one line
"inst TERM ROWID COLUMN OFFSET" per occurrence; COLUMN is the column's
number from 0.
"""
import sqlite3
import sys


def main():
    docs_path, columns = sys.argv[1], int(sys.argv[2])
    names = ["c%d" % i for i in range(columns)]
    db = sqlite3.connect(":memory:")
    db.execute("CREATE VIRTUAL TABLE docs USING fts5(%s, detail=full)" % ", ".join(names))
    insert = "INSERT INTO docs(rowid, %s) VALUES (?%s)" % (", ".join(names), ", ?" * columns)
    with open(docs_path, encoding="ascii") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != columns + 1:
                raise SystemExit("a line of %d parts, not %d" % (len(parts), columns + 1))
            db.execute(insert, [int(parts[0])] + parts[1:])
    db.execute("CREATE VIRTUAL TABLE vcol USING fts5vocab(docs, 'col')")
    db.execute("CREATE VIRTUAL TABLE vinst USING fts5vocab(docs, 'instance')")
    number = {name: i for i, name in enumerate(names)}
    out = []
    for term, col, ndocs, cnt in db.execute("SELECT term, col, doc, cnt FROM vcol"):
        out.append("col %s %d %d %d" % (term, number[col], ndocs, cnt))
    for term, rowid, col, offset in db.execute("SELECT term, doc, col, offset FROM vinst"):
        out.append("inst %s %d %d %d" % (term, rowid, number[col], offset))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
