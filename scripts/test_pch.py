#!/usr/bin/env python3
"""Builds the tests' precompiled header with the flags a test file compiles with.

  test_pch.py COMPILE_COMMANDS REFERENCE_SOURCE HEADER OUT

The flags come from REFERENCE_SOURCE's entry in the build's compile database,
less its own output, input and the definitions of our tree (KAVRO_*: a test
file may add its own, but none may lack one the header was built with). Writes
OUT (the header, for clang's -include-pch), OUT.d (what it was made from) and
OUT.sum, which the compiler cache hashes in place of OUT: the header's text
after preprocessing, which holds no path of the clone, so that another clone's
test objects hit the cache.
"""
import hashlib
import json
import os
import shlex
import subprocess
import sys


def reference_flags(database, source):
    source = os.path.realpath(source)
    with open(database) as f:
        entries = json.load(f)
    for entry in entries:
        path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        if path != source:
            continue
        args = entry.get("arguments") or shlex.split(entry["command"])
        flags = []
        skip = False
        for arg in args[1:]:
            if skip:
                skip = False
            elif arg in ("-o", "-c", "-include-pch", "-MF", "-MT", "-MQ"):
                skip = True
            elif arg in ("-MD", "-MMD") or arg.startswith("-DKAVRO_"):
                pass
            elif os.path.realpath(os.path.join(entry["directory"], arg)) != source:
                flags.append(arg)
        return entry["directory"], args[0], flags
    sys.exit(f"test_pch.py: {source} is not in {database}")


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__.strip().splitlines()[2].strip())
    database, source, header, out = sys.argv[1:]
    directory, compiler, flags = reference_flags(database, source)
    out = os.path.abspath(out)
    tmp = out + ".tmp"
    subprocess.run([compiler, *flags, "-x", "c++-header", "-Xclang", "-fno-pch-timestamp", header,
                    "-o", tmp, "-MD", "-MF", out + ".d", "-MT", out], cwd=directory, check=True)
    text = subprocess.run([compiler, *flags, "-x", "c++-header", "-E", "-P", "-dD", header],
                          cwd=directory, check=True, capture_output=True).stdout
    with open(out + ".sum.tmp", "w") as f:
        f.write(hashlib.sha256(compiler.encode() + b"\0" + text).hexdigest() + "\n")
    os.replace(out + ".sum.tmp", out + ".sum")
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
