"""The score: killed over the mutants that built and are not equivalent; what the equivalent list
gets wrong is shown."""

import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from vesk_mutation import outcomes  # noqa: E402
from vesk_mutation.outcomes import Outcome  # noqa: E402


def outcome(mutant_id: str, result: str, file: str = "vesk/src/a.cpp") -> Outcome:
    return Outcome(mutant_id, file, 3, 5, "negate", "`<` -> `>=`", result, 1.0, "if (a < b) {")


class Score(unittest.TestCase):
    def test_not_built_and_equivalent_survivors_are_left_out(self):
        done = [outcome("k1", outcomes.KILLED), outcome("t1", outcomes.TIMED_OUT),
                outcome("s1", outcomes.SURVIVED), outcome("e1", outcomes.SURVIVED),
                outcome("n1", outcomes.NOT_BUILT), outcome("k2", outcomes.KILLED, "vesk/src/b.cpp")]
        per_file, total = outcomes.tally(done, {"e1": "only reserves capacity"})
        self.assertEqual((total.run, total.not_built, total.equivalent, total.killed,
                          total.survived), (6, 1, 1, 3, 1))
        self.assertEqual(total.score(), 75.0)
        self.assertEqual(per_file["vesk/src/a.cpp"].score(), 200 / 3)
        self.assertEqual(per_file["vesk/src/b.cpp"].score(), 100.0)

    def test_nothing_judged_has_no_score(self):
        _, total = outcomes.tally([outcome("n1", outcomes.NOT_BUILT)], {})
        self.assertIsNone(total.score())

    def test_report_lists_survivors_and_a_wrong_or_stale_equivalent_list(self):
        done = [outcome("s1", outcomes.SURVIVED), outcome("k1", outcomes.KILLED)]
        text = outcomes.report(done, {"k1": "claimed", "gone": "old"}, {"s1", "k1"})
        self.assertIn("Survivors: 1\n  vesk/src/a.cpp:3:5  `<` -> `>=`  [s1]\n      if (a < b) {",
                      text)
        self.assertIn("Listed as equivalent but killed (remove them from the list):\n"
                      "  vesk/src/a.cpp:3:5  `<` -> `>=`  [k1]", text)
        self.assertIn("no such mutant any more (the source changed):\n  gone", text)


class EquivalentList(unittest.TestCase):
    def parse(self, text: str) -> dict:
        with tempfile.TemporaryDirectory() as d:
            path = Path(d) / "equivalent.txt"
            path.write_text(text)
            return outcomes.load_equivalents(path)

    def test_reads_id_and_reason(self):
        self.assertEqual(
            self.parse("# comment\n\nab12 vesk/src/a.cpp:3 `<` -> `<=` -- both ends agree\n"),
            {"ab12": "both ends agree"},
        )

    def test_an_entry_without_a_reason_is_refused(self):
        with self.assertRaises(ValueError):
            self.parse("ab12 vesk/src/a.cpp:3 `<` -> `<=`\n")


if __name__ == "__main__":
    unittest.main()
