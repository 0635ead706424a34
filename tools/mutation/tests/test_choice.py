"""Which mutants a pass takes on, and how it shares them out among its workers."""

import importlib.util
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(HERE))

from vesk_mutation import outcomes  # noqa: E402
from vesk_mutation.operators import find_mutants  # noqa: E402

_spec = importlib.util.spec_from_file_location("mutate", HERE / "mutate.py")
mutate = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(mutate)

SOURCE = "int f(int a) {\n    return a < 1 && a > -5;\n}\n"


class ChoiceTest(unittest.TestCase):
    def setUp(self):
        self.mutants = find_mutants("tests/support/f.cpp", SOURCE)
        self.assertGreater(len(self.mutants), 3)
        first, second = self.mutants[0], self.mutants[1]
        self.last = [outcomes.Outcome.of(first, outcomes.KILLED, 1, ""),
                     outcomes.Outcome.of(second, outcomes.SURVIVED, 1, "")]

    def args(self, *argv):
        return mutate.parse_args(["--scope", "suite", *argv])

    def test_resume_leaves_out_what_the_last_pass_judged(self):
        chosen = mutate.choose(self.mutants, self.args("--resume"), self.last)
        self.assertEqual({m.id for m in chosen},
                         {m.id for m in self.mutants[2:]})

    def test_named_mutants_are_judged_again_on_resume(self):
        survived = mutate.choose(self.mutants, self.args("--resume", "--survivors"), self.last)
        self.assertEqual([m.id for m in survived], [self.mutants[1].id])
        only = mutate.choose(self.mutants, self.args("--resume", "--only", self.mutants[0].id),
                             self.last)
        self.assertEqual([m.id for m in only], [self.mutants[0].id])

    def test_without_resume_every_mutant_runs_again(self):
        self.assertEqual(len(mutate.choose(self.mutants, self.args(), self.last)),
                         len(self.mutants))


class GroupsTest(unittest.TestCase):
    def test_a_long_file_is_cut_into_nearly_equal_groups_in_order(self):
        groups = mutate.chunks(list(range(45)), 20)
        self.assertEqual([len(g) for g in groups], [15, 15, 15])
        self.assertEqual(sum(groups, []), list(range(45)))

    def test_short_and_empty_lists(self):
        self.assertEqual(mutate.chunks([1, 2], 20), [[1, 2]])
        self.assertEqual(mutate.chunks([], 20), [])
        self.assertEqual(mutate.chunks(list(range(20)), 20), [list(range(20))])


if __name__ == "__main__":
    unittest.main()


class ResumedVerdictsTest(unittest.TestCase):
    def test_a_pass_stopped_half_way_keeps_every_earlier_verdict(self):
        mutants = find_mutants("tests/support/f.cpp", SOURCE)
        earlier = [outcomes.Outcome.of(m, outcomes.SURVIVED, 1, "") for m in mutants]
        with tempfile.TemporaryDirectory() as work:
            run = mutate.Pass(mutate.SCOPES["suite"], mutants[:2], {"tests/support/f.cpp": SOURCE},
                              60, {}, Path(work) / "results.json", {}, earlier)
            run.record(mutants[0], outcomes.KILLED, 1, ["A.Test"])  # then the pass is stopped
            saved = {o.id: o for o in outcomes.load_results(Path(work) / "results.json")}
        self.assertEqual(len(saved), len(mutants))
        self.assertEqual(saved[mutants[0].id].result, outcomes.KILLED)
        self.assertEqual(saved[mutants[0].id].killed_by, ["A.Test"])
        self.assertEqual(saved[mutants[1].id].result, outcomes.SURVIVED)
