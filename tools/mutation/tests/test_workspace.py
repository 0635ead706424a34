"""The pass's copy of the project: it mirrors the checkout, never writes into it, and always gets
its mutated file back, after an exception as well as after a kill."""

import json
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from vesk_mutation.operators import find_mutants  # noqa: E402
from vesk_mutation.workspace import (  # noqa: E402
    CONTAINMENT, StepResult, Workspace, containment_prefix, ctest_literal, failed_tests,
    slow_tests_in)

SOURCE = "int f(int a) {\n    return a < 1;\n}\n"


class WorkspaceTest(unittest.TestCase):
    def setUp(self):
        self._temp = tempfile.TemporaryDirectory()
        base = Path(self._temp.name)
        self.root = base / "checkout"
        (self.root / "vesk/src").mkdir(parents=True)
        (self.root / "vesk/src/f.cpp").write_text(SOURCE)
        (self.root / "build").mkdir()
        (self.root / "build/ignored.o").write_text("object")
        self.workspace = Workspace(self.root, base / "work", jobs=1, build_type="Debug")
        self.workspace.sync()
        self.copy = self.workspace.mirror / "vesk/src/f.cpp"
        self.mutant = find_mutants("vesk/src/f.cpp", SOURCE)[0]

    def tearDown(self):
        self._temp.cleanup()

    def test_copy_mirrors_the_checkout_without_its_build(self):
        self.assertEqual(self.copy.read_text(), SOURCE)
        self.assertFalse((self.workspace.mirror / "build").exists())
        # Only what differs is written again, so the copy's build stays incremental.
        self.assertEqual(self.workspace.sync(), 0)
        (self.root / "vesk/src/new.hpp").write_text("#pragma once\n")
        (self.root / "vesk/src/f.cpp").unlink()
        self.assertEqual(self.workspace.sync(), 2)
        self.assertTrue((self.workspace.mirror / "vesk/src/new.hpp").exists())
        self.assertFalse(self.copy.exists())

    def test_mutant_is_in_the_copy_only_and_goes_again(self):
        with self.workspace.mutated(self.mutant, SOURCE):
            self.assertEqual(self.copy.read_text(), self.mutant.apply(SOURCE))
            self.assertEqual((self.root / "vesk/src/f.cpp").read_text(), SOURCE)
        self.assertEqual(self.copy.read_text(), SOURCE)
        self.assertIsNone(self.workspace.restore_pending())

    def test_original_comes_back_after_an_exception(self):
        with self.assertRaises(RuntimeError):
            with self.workspace.mutated(self.mutant, SOURCE):
                raise RuntimeError("the tool broke")
        self.assertEqual(self.copy.read_text(), SOURCE)

    def test_original_comes_back_on_the_start_after_a_kill(self):
        # A child process enters the mutated state and is killed there, as SIGKILL would.
        script = (
            "import os, sys\n"
            f"sys.path.insert(0, {str(Path(__file__).resolve().parents[1])!r})\n"
            "from pathlib import Path\n"
            "from vesk_mutation.operators import find_mutants\n"
            "from vesk_mutation.workspace import Workspace\n"
            f"w = Workspace(Path({str(self.root)!r}), Path({str(self.workspace.work)!r}), 1, 'D')\n"
            f"m = find_mutants('vesk/src/f.cpp', {SOURCE!r})[0]\n"
            f"with w.mutated(m, {SOURCE!r}):\n"
            "    os._exit(9)\n"
        )
        self.assertEqual(subprocess.run([sys.executable, "-c", script]).returncode, 9)
        self.assertEqual(self.copy.read_text(), self.mutant.apply(SOURCE))
        self.assertEqual(self.workspace.restore_pending(), "vesk/src/f.cpp")
        self.assertEqual(self.copy.read_text(), SOURCE)
        self.assertIsNone(self.workspace.restore_pending())

    def test_pending_record_names_file_and_original(self):
        with self.workspace.mutated(self.mutant, SOURCE):
            record = json.loads((self.workspace.work / "restore-pending.json").read_text())
            self.assertEqual(record, {"file": "vesk/src/f.cpp", "original": SOURCE})

    def test_refuses_the_main_build_directory(self):
        with self.assertRaises(ValueError):
            Workspace(self.root, self.root / "build" / "..", jobs=1, build_type="Debug")


if __name__ == "__main__":
    unittest.main()


class FileSizeCapTest(unittest.TestCase):
    """A mutant that writes without end stops at the cap instead of filling the disk."""

    def test_a_child_cannot_write_past_the_cap(self):
        script = (
            "import sys\n"
            f"sys.path.insert(0, {str(Path(__file__).resolve().parents[1])!r})\n"
            "from vesk_mutation.workspace import cap_file_size\n"
            "import subprocess\n"
            "cap_file_size(1 << 20)\n"
            "sys.exit(subprocess.run(['dd', 'if=/dev/zero', 'of=' + sys.argv[1], 'bs=1M',\n"
            "                         'count=4', 'status=none']).returncode)\n"
        )
        with tempfile.TemporaryDirectory() as temp:
            target = Path(temp) / "big"
            done = subprocess.run([sys.executable, "-c", script, str(target)])
            self.assertNotEqual(done.returncode, 0)
            self.assertLessEqual(target.stat().st_size, 1 << 20)

    def test_a_lower_limit_is_kept(self):
        script = (
            "import resource, sys\n"
            f"sys.path.insert(0, {str(Path(__file__).resolve().parents[1])!r})\n"
            "from vesk_mutation.workspace import cap_file_size\n"
            "resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))\n"
            "cap_file_size(1 << 20)\n"
            "print(resource.getrlimit(resource.RLIMIT_FSIZE)[0])\n"
        )
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
        self.assertEqual(out.stdout.strip(), "4096", out.stderr)


class SlowTestsLastTest(unittest.TestCase):
    """The slow tests wait until the quick ones pass, and run only then."""

    def setUp(self):
        self._temp = tempfile.TemporaryDirectory()
        base = Path(self._temp.name)
        (base / "checkout").mkdir()
        self.workspace = Workspace(base / "checkout", base / "work", jobs=2, build_type="Debug")
        self.calls = []
        self.results = []

        def fake_ctest(selection, log, timeout, jobs=None):
            self.calls.append((selection, jobs))
            return self.results.pop(0)

        self.workspace._ctest = fake_ctest
        self.log = base / "test.log"

    def tearDown(self):
        self._temp.cleanup()

    def test_cost_data_names_the_tests_at_or_over_the_threshold(self):
        data = Path(self._temp.name) / "CTestCostData.txt"
        data.write_text("Quick.One 3 0.02\nrows/Table.row/hangs_past_limit 3 15.1\n"
                        "Edge.AtTheBound 1 1.0\n---\nQuick.One\n")
        self.assertEqual(slow_tests_in(data, 1.0),
                         ["rows/Table.row/hangs_past_limit", "Edge.AtTheBound"])
        self.assertEqual(slow_tests_in(data.with_name("missing.txt"), 1.0), [])

    def test_a_name_becomes_a_literal_pattern(self):
        self.assertEqual(ctest_literal("rows/Fault.row/a+b(1)"), r"rows/Fault\.row/a\+b\(1\)")

    def test_quick_failure_decides_without_the_slow_tests(self):
        self.results = [StepResult(False, False, 1.0)]
        step = self.workspace.test("^x$", self.log, 60, slow=["A.Slow", "B.Slow"])
        self.assertFalse(step.ok)
        self.assertEqual(len(self.calls), 1)
        self.assertEqual(self.calls[0][0], ["-L", "^x$", "-E", r"^(A\.Slow|B\.Slow)$"])

    def test_slow_tests_run_after_the_quick_ones_pass_and_decide(self):
        for slow_ok in (True, False):
            with self.subTest(slow_ok=slow_ok):
                self.calls.clear()
                self.results = [StepResult(True, False, 1.0), StepResult(slow_ok, False, 1.0)]
                step = self.workspace.test("^x$", self.log, 60, slow=["A.Slow", "B.Slow", "C.S"])
                self.assertEqual(step.ok, slow_ok)
                self.assertEqual([c[0][2] for c in self.calls], ["-E", "-R"])
                self.assertEqual(self.calls[1][1], 3)  # every slow test at once

    def test_without_slow_tests_one_run_decides(self):
        self.results = [StepResult(True, False, 1.0)]
        self.assertTrue(self.workspace.test("^x$", self.log, 60).ok)
        self.assertEqual(self.calls, [(["-L", "^x$"], None)])


class FailedTestsTest(unittest.TestCase):
    def test_names_come_from_ctest_summary(self):
        log = ("  5/9 Test #5: A.One ....***Failed 0.1 sec\n\n"
               "The following tests FAILED:\n"
               "\t  5 - A.One (Failed)\n"
               "\t 12 - rows/Table.row/x.without_namespaces (Timeout)\n"
               "Errors while running CTest\n")
        self.assertEqual(failed_tests(log), ["A.One", "rows/Table.row/x.without_namespaces"])
        self.assertEqual(failed_tests("100% tests passed\n"), [])


class TempDirTest(unittest.TestCase):
    def test_tests_get_an_empty_temporary_directory_of_the_pass_each_time(self):
        with tempfile.TemporaryDirectory() as base:
            workspace = Workspace(Path(base) / "checkout", Path(base) / "work", jobs=1,
                                  build_type="Debug")
            first = workspace.fresh_temp_dir()
            locked = first / "left-by-a-test" / "locked"
            locked.mkdir(parents=True)
            (locked / "file").write_text("x")
            locked.chmod(0)  # a test stopped before it gave the permissions back
            (first / "link").symlink_to(Path(base) / "outside")
            (Path(base) / "outside").mkdir()
            (Path(base) / "outside" / "kept").write_text("x")
            second = workspace.fresh_temp_dir()
            self.assertEqual(first, second)
            self.assertEqual(list(second.iterdir()), [])
            self.assertEqual(stat.S_IMODE(second.stat().st_mode), 0o1777)
            self.assertTrue((Path(base) / "outside" / "kept").exists())


class ContainmentTest(unittest.TestCase):
    def test_the_prefix_is_used_only_where_it_works(self):
        class Done:
            def __init__(self, code):
                self.returncode = code

        def refused(*_args, **_kwargs):
            raise OSError("no such program")

        if shutil.which("unshare") is None:
            self.skipTest("no unshare here")
        self.assertEqual(containment_prefix(lambda *a, **k: Done(0)), CONTAINMENT)
        self.assertEqual(containment_prefix(lambda *a, **k: Done(1)), [])
        self.assertEqual(containment_prefix(refused), [])

    def test_a_mutants_tests_run_behind_the_prefix(self):
        with tempfile.TemporaryDirectory() as base:
            workspace = Workspace(Path(base) / "checkout", Path(base) / "work", jobs=2,
                                  build_type="Debug")
            workspace.contain = ["unshare", "--pid"]
            commands = []
            workspace.run_step = lambda command, log, timeout, env=None: (
                commands.append(command) or StepResult(True, False, 0.0))
            workspace.test("^x$", Path(base) / "test.log", 60)
            self.assertEqual(commands[0][:3], ["unshare", "--pid", "ctest"])
            self.assertEqual(workspace.build([], Path(base) / "build.log").ok, True)
            self.assertEqual(commands[1][0], "ninja")  # builds are not contained
