"""The two things a pass can mutate, each with the tests that judge it.

`vesk`: the reference product's sources, judged by its own tests and by the suite run against it.
`suite`: the suite's own machinery (its cases, its fixtures and its platform layer), judged by the
suite against the reference vesk and by every self-check test: the fault table and the hostile
products (label fault_injection), the suite's entry and interrupts (entry), the platform layer's
unit tests (support) and the fixtures' (fixtures).
"""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path


def _sources(root: Path, folder: str) -> list[str]:
    """The .cpp and .hpp files directly in `folder` (not in its subfolders), project-relative."""
    return [
        str(p.relative_to(root))
        for p in sorted((root / folder).iterdir())
        if p.is_file() and p.suffix in (".cpp", ".hpp")
    ]


def _is_test_source(rel: str) -> bool:
    name = Path(rel).name
    # The tests' own helpers: mutating them breaks tests, not the layer the suite relies on.
    return name.endswith(("_test.cpp", "test_helpers.hpp")) or name == "refused_calls.hpp"


@dataclass(frozen=True)
class Scope:
    name: str
    description: str
    folders: tuple[str, ...]  # whose non-test sources are mutated
    extra_files: tuple[str, ...]  # single files mutated besides
    targets: tuple[str, ...]  # what the pass builds: the scope's tests and what they run
    labels: str  # the ctest labels that judge a mutant, as a regular expression
    equivalents: str  # the file name of the scope's equivalent list, beside mutate.py
    work: str  # the default work directory, relative to the project root

    def files(self, root: Path) -> list[str]:
        """The scope's files in `root` (a checkout or the pass's copy of one), in path order."""
        found = [f for folder in self.folders for f in _sources(root, folder)]
        found += [f for f in self.extra_files if (root / f).is_file()]
        return sorted(f for f in found if not _is_test_source(f))


VESK = Scope(
    name="vesk",
    description="the reference vesk (vesk/src)",
    folders=("vesk/src",),
    extra_files=(),
    targets=("vesk", "vesk_tests", "vesk_fault_tests", "file_drop_integration"),
    labels="^(vesk|suite)$",  # the product's own tests and the suite's cases
    equivalents="equivalent.txt",
    work="build-mutation",
)

SUITE = Scope(
    name="suite",
    description="the suite itself: its cases, tests/suite and tests/support, without their tests",
    folders=("tests/suite", "tests/support"),
    extra_files=("tests/file_drop_integration.cpp",),
    targets=(
        "vesk",
        "file_drop_integration",  # label suite: the cases against the reference vesk
        "fault_table_tests",  # fault_injection; brings the fake and the suites against it
        "hostile_product_tests",  # fault_injection
        "suite_entry_tests",  # entry
        "support_tests",  # support; brings its child programs
        "suite_fixture_tests",  # fixtures
        "spool_reader_test",  # fixtures
    ),
    labels="^(suite|fault_injection|entry|support|fixtures)$",
    equivalents="equivalent-suite.txt",
    work="build-mutation-suite",
)

SCOPES = {s.name: s for s in (VESK, SUITE)}
