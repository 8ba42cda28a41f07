#!/usr/bin/env python3
"""What the default build's test stage runs: every test the ASan stage left
out or ran only in part (a pattern of names) or that skipped itself there (a
test that can't run under the sanitizers says so and leaves itself to this
build), and every test that only the default build has (the benchmarks' own).

  default_stage.py targets ASAN_BUILD PATTERN JUNIT DEFAULT_BUILD   test binaries to build
  default_stage.py regex   ASAN_BUILD PATTERN JUNIT DEFAULT_BUILD   a ctest -R pattern of them

ASAN_BUILD is the ASan build folder, PATTERN the tests left to the default
build by name (the ctest -E pattern the ASan stage ran with, and those it ran
only in part), JUNIT the JUnit report of that run (ctest --output-junit),
DEFAULT_BUILD the default build's folder: configured, for targets (the
binaries that only it has, the ones the sanitized builds don't build among
them); once its targets are built, for regex. Both answers come from the same
lists, so no test falls between the stages.
"""
import json
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET


def listed(build):
    out = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)["tests"]


def tests_of(build):
    """{test: its binary}. ctest names a test's command only when its file
    exists: a binary not built yet stands in the list as one placeholder test,
    <target>_NOT_BUILT, and any other test whose file is missing (a
    benchmark's, before its build) has no binary here (None)."""
    return {t["name"]: binary_of(t) for t in listed(build)}


def outside_commands(build):
    """The binaries of tests whose command is a program of the system (a
    test run through sh), not a file of the build: no target builds them."""
    root = os.path.realpath(build) + os.sep
    return {binary_of(t) for t in listed(build)
            if t.get("command") and not os.path.realpath(t["command"][0]).startswith(root)}


def binary_of(test):
    if test.get("command"):
        return os.path.basename(test["command"][0])
    return test["name"].removesuffix(NOT_BUILT) if test["name"].endswith(NOT_BUILT) else None


def skipped_in(junit):
    return {case.get("name") for case in ET.parse(junit).getroot().iter("testcase")
            if case.get("status") == "notrun"}


def main():
    args = sys.argv[1:]
    if not (args[:1] in (["targets"], ["regex"]) and len(args) == 5):
        sys.exit(__doc__.strip())
    what, build, pattern, junit, default_build = args
    tests = tests_of(build)
    left_out = re.compile(pattern)
    by_pattern = {name for name in tests if left_out.search(name)}
    by_name = (skipped_in(junit) & tests.keys()) - by_pattern
    if not by_pattern | by_name:
        sys.exit("default_stage.py: no test is left to the default build")
    # Binaries, not names, tell what only the default build has: a
    # parametrized test's name can hold its parameter's bytes, which differ
    # between builds.
    asan_binaries = set(tests.values())
    own = {name: binary for name, binary in tests_of(default_build).items() if binary not in asan_binaries}
    if what == "targets":
        system = outside_commands(build) | outside_commands(default_build)
        print("\n".join(sorted(({tests[name] for name in by_pattern | by_name} | set(own.values())) - {None} - system)))
        return
    by_name |= {name for name in own if not name.endswith(NOT_BUILT) and not left_out.search(name)}
    # The pattern stays as it is and the few others are added by name: a list
    # of every name would outgrow ctest's pattern size.
    print("|".join([pattern] + [name_pattern(name) for name in sorted(by_name)]))


def name_pattern(name):
    """A ctest pattern of one test, up to the parameter's text where it has one."""
    name, param, _ = name.partition(PARAM)
    escaped = re.sub(r"([.^$*+?()\[\]|\\])", r"\\\1", name + param)
    return f"^{escaped}" if param else f"^{escaped}$"


PARAM = "  # GetParam() = "
NOT_BUILT = "_NOT_BUILT"


if __name__ == "__main__":
    main()
