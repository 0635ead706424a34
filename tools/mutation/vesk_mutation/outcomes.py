"""What became of each mutant, the list of mutants known to be equivalent, and the score."""

from __future__ import annotations

import json
import os
from collections import defaultdict
from dataclasses import asdict, dataclass, field
from pathlib import Path

from .operators import Mutant

KILLED = "killed"  # a test failed
TIMED_OUT = "timeout"  # the tests ran past the limit: counted as killed
SURVIVED = "survived"  # every test passed
NOT_BUILT = "not-built"  # the mutant does not compile: no mutant at all


@dataclass
class Outcome:
    id: str
    file: str
    line: int
    col: int
    operator: str
    change: str
    result: str
    seconds: float
    source: str = ""  # the mutated line as it was, for the report
    # The tests that failed on a killed mutant, as ctest names them: which test to read, and a
    # way to tell a kill by a test that a loaded machine can fail on its own.
    killed_by: list[str] = field(default_factory=list)

    @staticmethod
    def of(mutant: Mutant, result: str, seconds: float, source: str,
           killed_by: list[str] | None = None) -> "Outcome":
        return Outcome(mutant.id, mutant.file, mutant.line, mutant.col, mutant.operator,
                       mutant.change(), result, round(seconds, 1), source.strip(),
                       list(killed_by or []))


def load_equivalents(path: Path) -> dict[str, str]:
    """The equivalent mutants listed in `path`: id -> why the change cannot alter behaviour.

    One mutant a line: `<id> <file>:<line> <change> -- <reason>`; `#` starts a comment line.
    Only the id and the reason count: the site and change are there for the reader and may lag
    behind the source (ids do not depend on line numbers)."""
    equivalents: dict[str, str] = {}
    if not path.exists():
        return equivalents
    for number, raw in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        mutant_id, _, rest = line.partition(" ")
        _, separator, reason = rest.partition(" -- ")
        if not separator or not reason.strip():
            raise ValueError(f"{path}:{number}: no reason after ' -- ': {raw}")
        equivalents[mutant_id] = reason.strip()
    return equivalents


def save_results(path: Path, header: dict, outcomes: list[Outcome]) -> None:
    """Writes the results so far; a pass that is stopped keeps what it measured."""
    temp = path.with_name(path.name + ".tmp")
    temp.write_text(
        json.dumps({**header, "outcomes": [asdict(o) for o in outcomes]}, indent=1) + "\n",
        encoding="utf-8",
    )
    os.replace(temp, path)


def load_results(path: Path) -> list[Outcome]:
    if not path.exists():
        return []
    return [Outcome(**o) for o in json.loads(path.read_text(encoding="utf-8"))["outcomes"]]


@dataclass
class Tally:
    run: int = 0
    not_built: int = 0
    equivalent: int = 0
    killed: int = 0
    survived: int = 0

    def add(self, outcome: Outcome, equivalent: bool) -> None:
        self.run += 1
        if outcome.result == NOT_BUILT:
            self.not_built += 1
        elif outcome.result == SURVIVED and equivalent:
            self.equivalent += 1
        elif outcome.result == SURVIVED:
            self.survived += 1
        else:
            self.killed += 1

    def score(self) -> float | None:
        """Killed share of the mutants that built and are not equivalent, in percent."""
        judged = self.killed + self.survived
        return 100.0 * self.killed / judged if judged else None


def tally(outcomes: list[Outcome], equivalents: dict[str, str]) -> tuple[dict[str, Tally], Tally]:
    per_file: dict[str, Tally] = defaultdict(Tally)
    total = Tally()
    for outcome in outcomes:
        equivalent = outcome.id in equivalents
        per_file[outcome.file].add(outcome, equivalent)
        total.add(outcome, equivalent)
    return dict(sorted(per_file.items())), total


def _percent(value: float | None) -> str:
    return "-" if value is None else f"{value:5.1f} %"


def report(outcomes: list[Outcome], equivalents: dict[str, str], all_ids: set[str]) -> str:
    """The score per file and in total, every survivor with its line, and what is wrong with the
    equivalent list: entries that were killed (so not equivalent) or match no site of
    `all_ids` any more."""
    per_file, total = tally(outcomes, equivalents)
    width = max([len(f) for f in per_file] + [5])
    rows = [f"{'file':<{width}}  {'run':>5} {'not built':>9} {'equivalent':>10} {'killed':>6} "
            f"{'survived':>8}  score"]
    for file, t in list(per_file.items()) + [("total", total)]:
        rows.append(f"{file:<{width}}  {t.run:>5} {t.not_built:>9} {t.equivalent:>10} "
                    f"{t.killed:>6} {t.survived:>8}  {_percent(t.score())}")
    lines = ["", *rows, "",
             "score = killed / (built - equivalent); a timeout counts as killed", ""]

    survivors = [o for o in outcomes if o.result == SURVIVED and o.id not in equivalents]
    lines.append(f"Survivors: {len(survivors)}")
    for o in sorted(survivors, key=lambda o: (o.file, o.line, o.col)):
        lines.append(f"  {o.file}:{o.line}:{o.col}  {o.change}  [{o.id}]")
        lines.append(f"      {o.source}")

    wrongly_listed = [o for o in outcomes if o.id in equivalents and o.result != SURVIVED
                      and o.result != NOT_BUILT]
    if wrongly_listed:
        lines += ["", "Listed as equivalent but killed (remove them from the list):"]
        lines += [f"  {o.file}:{o.line}:{o.col}  {o.change}  [{o.id}]" for o in wrongly_listed]
    stale = sorted(set(equivalents) - all_ids)
    if stale:
        lines += ["", "Listed as equivalent but no such mutant any more (the source changed):"]
        lines += [f"  {i}" for i in stale]
    return "\n".join(lines)
