"""Replays a history of commits into an SQLite FTS5 table and answers its
terms after every commit: the reference for the documents a written index's
term queries match.

Usage: writer_fts5_reference.py HISTORY (commit_history.py describes the
file). Each document is a row, its UID the rowid, one column per text field
holding its tokens as the ids "t<hex>" (which FTS5's tokenizer keeps whole),
and its seq in an unindexed column; a delete removes the rows of its seq,
which are the ones added before it.

Prints, per commit, a line "commit", then one line per term: the rowids
that match it, in increasing order.
"""
import sqlite3
import sys

import commit_history


def main():
    num_fields, terms, ops = commit_history.read(sys.argv[1])
    columns = ["c%d" % f for f in range(num_fields)]
    db = sqlite3.connect(":memory:")
    db.execute("CREATE VIRTUAL TABLE docs USING fts5(%s, seq UNINDEXED)" % ", ".join(columns))
    insert = "INSERT INTO docs(rowid, seq, %s) VALUES (?, ?%s)" % (", ".join(columns), ", ?" * num_fields)
    queries = ["%s : t%s" % (columns[field], token) for field, token in terms]
    out = []
    for op in ops:
        if isinstance(op, commit_history.Add):
            texts = [" ".join("t" + token for token in tokens) for tokens in op.fields]
            db.execute(insert, [op.uid, op.seq] + texts)
        elif isinstance(op, commit_history.Delete):
            db.execute("DELETE FROM docs WHERE seq = ?", (op.seq,))
        else:
            out.append("commit")
            for query in queries:
                rows = db.execute("SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY rowid", (query,))
                out.append(" ".join(str(r[0]) for r in rows))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
