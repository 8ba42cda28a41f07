#!/usr/bin/env python3
"""Checks that the thread roles are enforced by clang: for each role a source
that calls a function only that thread may call, without holding the role,
must fail clang++ -fsyntax-only -Werror=thread-safety with thread-safety
errors alone, and its twin, which holds the role, must compile.

The sources compile with the include paths and definitions of the module
that declares the function, read from the build's compile_commands.json, and
with the thread-safety flags set here: the test flags of a build (which may
turn the analysis off) play no part.

Without clang++ the check is skipped (exit 77), except under CI=true, where
that fails it.

Usage: scripts/check_capabilities.py BUILD_DIR. Prints one line per role and
exits 1 when a role is not enforced.
"""

import json
import os
import shlex
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# (role as the diagnostics name it, module whose flags compile the pair,
#  the source that must fail, the source that must compile).
ROLES = [
    ("writer thread 'writer_thread'", "kavro_store",
     "tests/store/writer_role_missing.cpp", "tests/store/writer_role_held.cpp"),
    ("segment updater thread 'updater_thread'", "skarvel_indexer",
     "skarvel/tests/indexer/updater_role_missing.cpp", "skarvel/tests/indexer/updater_role_held.cpp"),
]

SKIPPED = 77


def module_flags(build_dir, module):
    """The include paths, definitions and standard of one of the module's
    compile commands."""
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
        commands = json.load(f)
    for entry in commands:
        args = shlex.split(entry["command"])
        if not any(f"/{module}.dir/" in a for a in args):
            continue
        flags = []
        it = iter(args[1:])
        for a in it:
            if a in ("-I", "-isystem", "-D"):
                flags += [a, next(it)]
            elif a.startswith(("-I", "-isystem", "-D", "-std=")):
                flags.append(a)
        return flags
    return None


def compile_errors(clang, flags, source):
    """clang's exit code and its error lines for one source."""
    run = subprocess.run([clang, "-fsyntax-only", "-Wthread-safety", "-Werror=thread-safety", *flags,
                          os.path.join(ROOT, source)], capture_output=True, text=True)
    return run.returncode, [line for line in run.stderr.splitlines() if " error: " in line]


def check_role(clang, build_dir, role, module, missing, held):
    """A problem with the role, or None when clang enforces it."""
    flags = module_flags(build_dir, module)
    if flags is None:
        return f"no compile command of {module} in {build_dir}/compile_commands.json"
    code, errors = compile_errors(clang, flags, held)
    if code != 0:
        return f"{held} holds the role but does not compile:\n  " + "\n  ".join(errors)
    code, errors = compile_errors(clang, flags, missing)
    if code == 0:
        return f"{missing} calls without the role and still compiles"
    refused = [e for e in errors if f"requires holding {role}" in e]
    others = [e for e in errors if "-Wthread-safety" not in e]
    if not refused or others:
        return f"{missing} fails, but not on the role alone:\n  " + "\n  ".join(errors)
    return None


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().split("\n\n")[-1], file=sys.stderr)
        return 2
    build_dir = sys.argv[1]
    clang = shutil.which("clang++")
    if clang is None:
        if os.environ.get("CI") == "true":
            print("clang++ not found, and CI=true: the thread roles can't be checked")
            return 1
        print("clang++ not found: the thread roles are not checked (skipped)")
        return SKIPPED
    failed = False
    for role, module, missing, held in ROLES:
        problem = check_role(clang, build_dir, role, module, missing, held)
        if problem:
            failed = True
            print(f"{role}: {problem}")
        else:
            print(f"{role}: a call without it fails the clang build, one holding it compiles")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
