"""Carries the equivalent list and the results of a pass over to the ids of today.

Ids once hashed the file's path (see operators.legacy_ids), so an entry was lost when its line
moved to another file. An entry written with such an id, by a branch made before the change, is
rewritten here with the id its site has now, and its site (file and line) as it stands; the
change as its writer described it and the reason stay word for word. Entries that already carry a current id only get their site brought up to
date; an entry that matches no site under either scheme is kept as it is and named, for a person
to look at.
"""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from pathlib import Path

from .operators import Mutant, find_scope_mutants, legacy_ids


@dataclass
class Rekeyed:
    moved: list[str] = field(default_factory=list)  # "old -> new" for every id rewritten
    unknown: list[str] = field(default_factory=list)  # entries that match no site
    duplicates: list[str] = field(default_factory=list)  # a site listed again (kept)


def _legacy_map(texts: dict[str, str], mutants: list[Mutant]) -> dict[str, Mutant]:
    by_file: dict[str, list[Mutant]] = {}
    for m in mutants:
        by_file.setdefault(m.file, []).append(m)
    legacy: dict[str, Mutant] = {}
    for file, text in texts.items():
        # legacy_ids walks the same sites in the same order as find_scope_mutants does.
        for old, mutant in zip(legacy_ids(file, text), by_file.get(file, []), strict=True):
            legacy[old] = mutant
    return legacy


def _with_site(entry: str, mutant: Mutant) -> str:
    """The entry after its id with the site brought up to date: the leading `file:line` is the
    mutant's own now; the change as its writer put it and the reason stay."""
    first, space, after = entry.partition(" ")
    if ":" in first and first.rsplit(":", 1)[1].isdigit():
        return f"{mutant.file}:{mutant.line}{space}{after}"
    return f"{mutant.file}:{mutant.line} {entry}"


def rekey_equivalents(path: Path, texts: dict[str, str], scope: str) -> Rekeyed:
    """Rewrites the equivalent list at `path` for the scope whose files are `texts`."""
    mutants = find_scope_mutants(texts, scope)
    current = {m.id: m for m in mutants}
    legacy = _legacy_map(texts, mutants)
    result = Rekeyed()
    out = []
    seen: set[str] = set()
    for raw in path.read_text(encoding="utf-8").splitlines():
        line = raw.strip()
        if not line or line.startswith("#"):
            out.append(raw)
            continue
        mutant_id, _, rest = line.partition(" ")
        _, separator, reason = rest.partition(" -- ")
        mutant = current.get(mutant_id) or legacy.get(mutant_id)
        if not separator or mutant is None:
            result.unknown.append(raw)
            out.append(raw)
            continue
        if mutant.id != mutant_id:
            result.moved.append(f"{mutant_id} -> {mutant.id}")
        if mutant.id in seen:
            result.duplicates.append(raw)  # e.g. by two branches; for a person to merge
        seen.add(mutant.id)
        out.append(f"{mutant.id} {_with_site(rest, mutant)}")
    path.write_text("\n".join(out) + "\n", encoding="utf-8")
    return result


def rekey_results(path: Path, texts: dict[str, str], scope: str) -> int:
    """Rewrites the ids of a pass's results.json (so that --survivors still finds them); how many
    it changed."""
    if not path.exists():
        return 0
    mutants = find_scope_mutants(texts, scope)
    legacy = _legacy_map(texts, mutants)
    current = {m.id for m in mutants}
    data = json.loads(path.read_text(encoding="utf-8"))
    changed = 0
    for outcome in data["outcomes"]:
        if outcome["id"] not in current and outcome["id"] in legacy:
            outcome["id"] = legacy[outcome["id"]].id
            changed += 1
    path.write_text(json.dumps(data, indent=1) + "\n", encoding="utf-8")
    return changed
