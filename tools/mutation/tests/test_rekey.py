"""Carrying the equivalent list over to today's ids, and which files each scope mutates."""

import json
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from vesk_mutation.operators import find_scope_mutants, legacy_ids  # noqa: E402
from vesk_mutation.rekey import rekey_equivalents, rekey_results  # noqa: E402
from vesk_mutation.scopes import SUITE, VESK  # noqa: E402

TEXTS = {
    "vesk/src/a.cpp": "int f(int a) {\n    g(a);\n    return a < 1;\n}\n",
    "vesk/src/b.cpp": "void h() {\n    k();\n}\n",
}


class Rekey(unittest.TestCase):
    def setUp(self):
        self._temp = tempfile.TemporaryDirectory()
        self.dir = Path(self._temp.name)
        self.mutants = find_scope_mutants(TEXTS, "vesk")
        self.old = dict(zip(legacy_ids("vesk/src/a.cpp", TEXTS["vesk/src/a.cpp"]),
                            [m for m in self.mutants if m.file == "vesk/src/a.cpp"]))

    def tearDown(self):
        self._temp.cleanup()

    def test_old_ids_take_the_new_one_with_the_site_of_today_and_keep_their_words(self):
        [(old_id, boundary)] = [(i, m) for i, m in self.old.items() if m.replacement == "<="]
        delete_k = next(m for m in self.mutants if m.original == "k();")
        path = self.dir / "equivalent.txt"
        path.write_text(
            "# a comment stays\n\n"
            f"{old_id} vesk/src/a.cpp:40 `a < 1` -> `<=` as I put it -- a reason, word for word\n"
            f"{delete_k.id} vesk/src/b.cpp:9 delete `k()` -- already current\n"
            "0123456789 vesk/src/gone.cpp:3 `<` -> `<=` -- matches nothing\n")
        done = rekey_equivalents(path, TEXTS, "vesk")
        self.assertEqual(done.moved, [f"{old_id} -> {boundary.id}"])
        self.assertEqual(len(done.unknown), 1)
        self.assertEqual(path.read_text(), (
            "# a comment stays\n\n"
            f"{boundary.id} vesk/src/a.cpp:3 `a < 1` -> `<=` as I put it -- a reason, word for word\n"
            f"{delete_k.id} vesk/src/b.cpp:2 delete `k()` -- already current\n"
            "0123456789 vesk/src/gone.cpp:3 `<` -> `<=` -- matches nothing\n"))
        # A second run changes nothing: the lead can run it after every merge.
        self.assertEqual(rekey_equivalents(path, TEXTS, "vesk").moved, [])

    def test_results_of_a_pass_follow(self):
        old_id, mutant = next(iter(self.old.items()))
        path = self.dir / "results.json"
        path.write_text(json.dumps({"argv": [], "outcomes": [{"id": old_id}, {"id": "other"}]}))
        self.assertEqual(rekey_results(path, TEXTS, "vesk"), 1)
        self.assertEqual([o["id"] for o in json.loads(path.read_text())["outcomes"]],
                         [mutant.id, "other"])


class Scopes(unittest.TestCase):
    def test_the_suite_scope_is_the_suite_without_its_tests(self):
        with tempfile.TemporaryDirectory() as d:
            root = Path(d)
            for rel in ["tests/file_drop_integration.cpp", "tests/suite_fixture_tests.cpp",
                        "tests/suite/report.cpp", "tests/suite/report.hpp",
                        "tests/suite/spool_reader_test.cpp", "tests/suite/CMakeLists.txt",
                        "tests/support/text.cpp", "tests/support/text_test.cpp",
                        "tests/support/test_helpers.hpp", "tests/support/test_children/exit_with.cpp",
                        "vesk/src/cli.cpp", "vesk/src/cli.hpp", "vesk/tests/cli_test.cpp"]:
                (root / rel).parent.mkdir(parents=True, exist_ok=True)
                (root / rel).write_text("")
            self.assertEqual(SUITE.files(root), [
                "tests/file_drop_integration.cpp", "tests/suite/report.cpp",
                "tests/suite/report.hpp", "tests/support/text.cpp"])
            self.assertEqual(VESK.files(root), ["vesk/src/cli.cpp", "vesk/src/cli.hpp"])


if __name__ == "__main__":
    unittest.main()
