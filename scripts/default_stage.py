#!/usr/bin/env python3
"""What the default build's test stage runs: every test the ASan stage left
out (its exclusion pattern) or that skipped itself there (a test that can't
run under the sanitizers says so and leaves itself to this build).

  default_stage.py targets ASAN_BUILD PATTERN JUNIT   test binaries to build
  default_stage.py regex   ASAN_BUILD PATTERN JUNIT   a ctest -R pattern of them

ASAN_BUILD is the ASan build folder, PATTERN the ctest -E pattern the ASan
stage ran with, JUNIT the JUnit report of that run (ctest --output-junit).
Both answers come from the same list, so no test falls between the stages.
"""
import json
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET


def tests_of(build):
    out = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], check=True,
                         capture_output=True, text=True).stdout
    return {t["name"]: os.path.basename(t["command"][0]) for t in json.loads(out)["tests"]}


def skipped_in(junit):
    return {case.get("name") for case in ET.parse(junit).getroot().iter("testcase")
            if case.get("status") == "notrun"}


def main():
    if len(sys.argv) != 5 or sys.argv[1] not in ("targets", "regex"):
        sys.exit(__doc__.strip())
    what, build, pattern, junit = sys.argv[1:]
    tests = tests_of(build)
    left_out = re.compile(pattern)
    skipped = sorted((skipped_in(junit) & tests.keys()) - {name for name in tests if left_out.search(name)})
    chosen = [name for name in tests if left_out.search(name)] + skipped
    if not chosen:
        sys.exit("default_stage.py: no test is left to the default build")
    if what == "targets":
        print("\n".join(sorted({tests[name] for name in chosen})))
    elif skipped:
        # The pattern stays as it is and the few skipped tests are added by
        # name: a list of every name would outgrow ctest's pattern size.
        print(pattern + "|^(" + "|".join(re.sub(r"([.^$*+?()\[\]|\\])", r"\\\1", n) for n in skipped) + ")$")
    else:
        print(pattern)


if __name__ == "__main__":
    main()
