"""Writes meta.json from a plain description of its content, as the format
describes the file: for each line of the input file, the hex of
json.dumps(model, indent=2, ensure_ascii=False) + "\n"."""
import json
import sys

PRECISIONS = ["seconds", "milliseconds", "microseconds", "nanoseconds"]
RECORDS = ["basic", "freq", "position"]


def text(h):
    return bytes.fromhex(h).decode("utf-8") if h != "." else ""


def flag(t):
    return t == "1"


def indexing(t):
    if t == "-":
        return None
    rec, norms, tok = t.split(":")
    return {"record": RECORDS[int(rec)], "fieldnorms": flag(norms), "tokenizer": text(tok)}


def fast(t):
    if t.startswith("t:"):
        return {"with_tokenizer": text(t[2:])}
    return flag(t)


def options(kind, a):
    if kind == "text":
        o = {}
        ix = indexing(a[0])
        if ix is not None:
            o["indexing"] = ix
        o["stored"] = flag(a[1])
        o["fast"] = fast(a[2])
        if flag(a[3]):
            o["coerce"] = True
        return o, 4
    if kind in ("u64", "i64", "f64", "bool"):
        o = {"indexed": flag(a[0]), "fieldnorms": flag(a[1]), "fast": flag(a[2]), "stored": flag(a[3])}
        if flag(a[4]):
            o["coerce"] = True
        return o, 5
    if kind == "date":
        return {"indexed": flag(a[0]), "fieldnorms": flag(a[1]), "fast": flag(a[2]), "stored": flag(a[3]),
                "precision": PRECISIONS[int(a[4])]}, 5
    if kind == "facet":
        return {"stored": flag(a[0])}, 1
    if kind == "bytes":
        return {"indexed": flag(a[0]), "fieldnorms": flag(a[1]), "fast": flag(a[2]), "stored": flag(a[3])}, 4
    if kind == "json_object":
        return {"stored": flag(a[0]), "indexing": indexing(a[1]), "fast": fast(a[2]),
                "expand_dots_enabled": flag(a[3])}, 4
    if kind == "ip_addr":
        return {"fast": flag(a[0]), "stored": flag(a[1]), "indexed": flag(a[2]), "fieldnorms": flag(a[3])}, 4
    raise ValueError(kind)


def meta(tokens):
    it = iter(tokens)
    comp, dedicated, blocksize, opstamp, payload = next(it), next(it), next(it), next(it), next(it)
    settings = {"docstore_compression": "none" if comp == "0" else "lz4"}
    if not flag(dedicated):
        settings["docstore_compress_dedicated_thread"] = False
    settings["docstore_blocksize"] = int(blocksize)
    segments = []
    for _ in range(int(next(it))):
        h, max_doc, deletes = next(it), next(it), next(it)
        uid = "-".join([h[0:8], h[8:12], h[12:16], h[16:20], h[20:32]])
        d = None
        if deletes != "-":
            n, op = deletes.split(":")
            d = {"num_deleted_docs": int(n), "opstamp": int(op)}
        segments.append({"segment_id": uid, "max_doc": int(max_doc), "deletes": d})
    rest = list(it)
    schema = []
    count, pos = int(rest[0]), 1
    for _ in range(count):
        name, kind = text(rest[pos]), rest[pos + 1]
        o, used = options(kind, rest[pos + 2:])
        schema.append({"name": name, "type": kind, "options": o})
        pos += 2 + used
    model = {"index_settings": settings, "segments": segments, "schema": schema, "opstamp": int(opstamp)}
    if payload != "-":
        model["payload"] = text(payload)
    return model


with open(sys.argv[1]) as f:
    for line in f:
        model = meta(line.split())
        print((json.dumps(model, indent=2, ensure_ascii=False) + "\n").encode("utf-8").hex())
