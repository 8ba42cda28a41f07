"""Reads the file the search reference suite hands its scripts: the corpus,
the query trees and the index shapes, with the engine's layout of each.

One record a line, fields separated by single spaces:
  doc UID TOKEN ...   a document's tokens in order (the UIDs count from 0)
  query TREE          a query, answered in the order given
  shape NAME          a shape; the seg and dead lines after it are its own
  seg UID ...         one segment's documents by doc id, deleted ones included
  dead UID ...        the shape's deleted documents
  merged UID ...      one of the segments its one segment was merged from,
                      after the deletes: that segment's documents by doc id

A TREE is a word, or "[MIN C ...]" with each clause C a TREE prefixed by
its occur: "+" must, "?" should, "-" must not. Parsed, a word is
("term", WORD) and a node ("bool", MIN, [(OCCUR, TREE), ...]).
"""
import itertools
import re

_TOKEN = re.compile(r"\[|\]|[+?-]|[0-9]+|[a-z]+")


class Shape:
    def __init__(self, name):
        self.name = name
        self.segments = []  # [[uid, ...] by doc id]
        self.dead = set()
        self.merged_from = []  # [[uid, ...] by doc id] when merged

    def alive(self):
        return {uid for seg in self.segments for uid in seg if uid not in self.dead}


def parse_tree(text):
    tokens = _TOKEN.findall(text)
    pos = 0

    def tree():
        nonlocal pos
        token = tokens[pos]
        pos += 1
        if token != "[":
            return ("term", token)
        minimum = int(tokens[pos])
        pos += 1
        clauses = []
        while tokens[pos] != "]":
            occur = tokens[pos]
            pos += 1
            clauses.append((occur, tree()))
        pos += 1
        return ("bool", minimum, clauses)

    out = tree()
    if pos != len(tokens):
        raise SystemExit("trailing tokens in %r" % text)
    return out


def read(path):
    """({uid: [token, ...]}, [(text, tree)], [Shape])."""
    docs, queries, shapes = {}, [], []
    with open(path, encoding="ascii") as f:
        for line in f:
            kind, _, rest = line.rstrip("\n").partition(" ")
            if kind == "doc":
                uid, *tokens = rest.split(" ")
                docs[int(uid)] = tokens
            elif kind == "query":
                queries.append((rest, parse_tree(rest)))
            elif kind == "shape":
                shapes.append(Shape(rest))
            elif kind == "seg":
                shapes[-1].segments.append([int(u) for u in rest.split()])
            elif kind == "merged":
                shapes[-1].merged_from.append([int(u) for u in rest.split()])
            elif kind == "dead":
                shapes[-1].dead = {int(u) for u in rest.split()}
            else:
                raise SystemExit("unknown record %r" % line)
    return docs, queries, shapes


def groups_by_alive(shapes):
    """[(names, alive uids)]: shapes that hold the same live documents answer
    alike wherever only the live documents count."""
    groups = {}
    for s in shapes:
        groups.setdefault(frozenset(s.alive()), []).append(s.name)
    return [(names, alive) for alive, names in groups.items()]


def translate(tree, term, conj, disj, maybe, exclude):
    """The tree in another engine's operators, or None where it matches
    nothing. A node's positive part: its musts, with a minimum of m >= 1 the
    union of every m shoulds together, with a minimum of 0 the shoulds
    optional beside musts (maybe) or their union without; its must-nots
    excluded from that. Fewer shoulds than the minimum match nothing."""
    if tree[0] == "term":
        return term(tree[1])
    _, minimum, clauses = tree
    sub = lambda occ: [translate(t, term, conj, disj, maybe, exclude) for o, t in clauses if o == occ]
    musts, shoulds, nots = sub("+"), sub("?"), sub("-")
    all_of = lambda parts: None if not parts or any(p is None for p in parts) else conj(parts)
    any_of = lambda parts: None if not [p for p in parts if p is not None] else disj([p for p in parts if p is not None])
    if len(shoulds) < minimum:
        return None
    if minimum >= 1:
        should_part = any_of([all_of(list(c)) for c in itertools.combinations(shoulds, minimum)])
        positive = all_of(musts + [should_part])
    elif not shoulds:
        positive = all_of(musts)
    elif musts:
        required = all_of(musts)
        optional = any_of(shoulds)
        positive = required if required is None or optional is None else maybe(required, optional)
    else:
        positive = any_of(shoulds)
    if positive is None:
        return None
    for n in nots:
        if n is not None:
            positive = exclude(positive, n)
    return positive
