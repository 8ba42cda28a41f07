#!/usr/bin/env python3
"""default_stage.py against two small test lists that ctest itself reads: the
default build's stage gets what the ASan stage left out or skipped and what
only the default build has, and ctest's own pattern matching picks exactly
those names."""
import os
import subprocess
import sys
import tempfile
import unittest
from xml.sax.saxutils import quoteattr

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "default_stage.py")
PATTERN = r"^Program\.|Crash\.|TwoMillion"
PARAM = "  # GetParam() = 16-byte object <{}>"


def write_build(folder, tests):
    """A build folder ctest can list: tests is [(name, binary)]."""
    os.makedirs(os.path.join(folder, "tests"))
    with open(os.path.join(folder, "CTestTestfile.cmake"), "w") as f:
        for name, binary in tests:
            f.write(f"add_test([=[{name}]=] {folder}/tests/{binary})\n")
            if not binary.endswith("_NOT_BUILT"):
                # ctest names a test's command only when its file exists.
                open(os.path.join(folder, "tests", binary), "w").close()
                os.chmod(os.path.join(folder, "tests", binary), 0o755)


def run(*args):
    result = subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError(f"default_stage.py {args[0]} failed: {result.stderr}")
    return result.stdout.strip()


def listed(build, regex):
    out = subprocess.run(["ctest", "--test-dir", build, "-N", "-R", regex], check=True,
                         capture_output=True, text=True).stdout
    return sorted(line.split(": ", 1)[1].strip() for line in out.splitlines() if "Test" in line and "#" in line
                  and ": " in line)


class DefaultStage(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        root = self.tmp.name
        self.asan = os.path.join(root, "asan")
        self.default = os.path.join(root, "default")
        write_build(self.asan, [
            ("Program.StartsAndStops", "program_test"),
            ("Store.Opens", "store_test"),
            ("Store.TwoMillionValues", "store_test"),
            ("Points/WriterCrash.Loses/0" + PARAM.format("B5-C8"), "crash_test"),
            ("Accept.NeedsDescriptors", "http_test"),
            ("Kinds/Accept.Each/1" + PARAM.format("01-02"), "http_test"),
            ("Http.Parses", "http_test"),
        ])
        # Another build: the parameters' bytes differ, program_test is not
        # built, a benchmark has a test of its own, and two binaries the
        # sanitized build doesn't have, one of them built already.
        write_build(self.default, [
            ("program_test_NOT_BUILT", "program_test_NOT_BUILT"),
            ("repack_crash_test_NOT_BUILT", "repack_crash_test_NOT_BUILT"),
            ("PowerLoss.KeepsWhatWasSynced", "power_loss_test"),
            ("Store.Opens", "store_test"),
            ("Store.TwoMillionValues", "store_test"),
            ("Points/WriterCrash.Loses/0" + PARAM.format("77-10"), "crash_test"),
            ("Accept.NeedsDescriptors", "http_test"),
            ("Kinds/Accept.Each/1" + PARAM.format("03-04"), "http_test"),
            ("Http.Parses", "http_test"),
            ("ScaleBench.ASmallRun", "kavro-scale"),
        ])
        self.junit = os.path.join(root, "asan.xml")
        with open(self.junit, "w") as f:
            f.write('<?xml version="1.0"?><testsuite>'
                    '<testcase name="Store.Opens" status="run"/>'
                    '<testcase name="Accept.NeedsDescriptors" status="notrun"><skipped/></testcase>'
                    f'<testcase name={quoteattr("Kinds/Accept.Each/1" + PARAM.format("01-02"))} status="notrun">'
                    '<skipped/></testcase>'
                    '<testcase name="Http.Parses" status="run"/>'
                    '</testsuite>')

    def tearDown(self):
        self.tmp.cleanup()

    def test_targets_are_the_binaries_of_the_left_out_skipped_and_own_tests(self):
        self.assertEqual(run("targets", self.asan, PATTERN, self.junit, self.default).split(),
                         ["crash_test", "http_test", "kavro-scale", "power_loss_test", "program_test",
                          "repack_crash_test", "store_test"])

    def test_an_own_test_whose_file_is_not_built_yet_names_no_target(self):
        # In a new folder a benchmark's test has no command until its build.
        os.remove(os.path.join(self.default, "tests", "kavro-scale"))
        self.assertEqual(run("targets", self.asan, PATTERN, self.junit, self.default).split(),
                         ["crash_test", "http_test", "power_loss_test", "program_test",
                          "repack_crash_test", "store_test"])

    def test_an_own_test_run_through_a_system_program_names_no_target_but_runs(self):
        # A test whose command is sh, not a file of the build: there is no
        # target "sh" to build, and the test still belongs to the stage.
        with open(os.path.join(self.default, "CTestTestfile.cmake"), "a") as f:
            f.write("add_test([=[BenchArgs.Checks]=] /bin/sh -c true)\n")
        self.assertEqual(run("targets", self.asan, PATTERN, self.junit, self.default).split(),
                         ["crash_test", "http_test", "kavro-scale", "power_loss_test", "program_test",
                          "repack_crash_test", "store_test"])
        self.assertIn("BenchArgs.Checks", listed(self.default, run("regex", self.asan, PATTERN, self.junit, self.default)))

    def test_ctest_picks_exactly_the_left_out_skipped_and_own_tests(self):
        regex = run("regex", self.asan, PATTERN, self.junit, self.default)
        self.assertEqual(listed(self.default, regex), sorted([
            "Store.TwoMillionValues",
            "Points/WriterCrash.Loses/0" + PARAM.format("77-10"),
            "Accept.NeedsDescriptors",
            "Kinds/Accept.Each/1" + PARAM.format("03-04"),
            "ScaleBench.ASmallRun",
            "PowerLoss.KeepsWhatWasSynced",
        ]))

    def test_nothing_left_to_the_default_build_is_an_error(self):
        with open(self.junit, "w") as f:
            f.write('<?xml version="1.0"?><testsuite><testcase name="Store.Opens" status="run"/></testsuite>')
        result = subprocess.run([sys.executable, SCRIPT, "targets", self.asan, "^NoSuchTest$", self.junit, self.default],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 1)
        self.assertIn("no test is left", result.stderr)


if __name__ == "__main__":
    unittest.main()
