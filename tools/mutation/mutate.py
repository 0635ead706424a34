#!/usr/bin/env python3
"""Mutation pass over the reference vesk, or over the suite itself: do the tests notice a slip?

Changes one site of the scope's sources at a time (see vesk_mutation/operators.py and
vesk_mutation/scopes.py), rebuilds incrementally, runs the tests that judge the scope, and writes
the original back. Prints each mutant's fate, then the score per file and every mutant that no
test noticed. See README.md beside this file.
"""

from __future__ import annotations

import argparse
import fcntl
import fnmatch
import random
import shutil
import signal
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from vesk_mutation import outcomes  # noqa: E402
from vesk_mutation.operators import OPERATORS, Mutant, find_scope_mutants  # noqa: E402
from vesk_mutation.rekey import rekey_equivalents, rekey_results  # noqa: E402
from vesk_mutation.scopes import SCOPES, Scope  # noqa: E402
from vesk_mutation.workspace import Workspace, cap_file_size, containment_prefix  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
# A test that took this long unmutated runs after the others, and only when they pass: most
# mutants are killed by a quick test, and need not wait for the time-limit rows.
SLOW_TEST_SECONDS = 1.0
HERE = Path(__file__).resolve().parent


def parse_args(argv: list[str]) -> argparse.Namespace:
    p = argparse.ArgumentParser(
        description="Mutation pass over the reference vesk (vesk/src) or the suite itself.",
        epilog="operators: " + "; ".join(f"{k}: {v}" for k, v in OPERATORS.items()),
    )
    p.add_argument("--scope", choices=sorted(SCOPES), default="vesk",
                   help="what to mutate: " + "; ".join(f"{s.name}: {s.description}"
                                                       for s in SCOPES.values())
                        + " (default vesk)")
    which = p.add_argument_group("which mutants (default: every site of every file)")
    which.add_argument("--sample", type=int, metavar="N",
                       help="a random but repeatable choice of N sites (see --seed)")
    which.add_argument("--seed", type=int, default=1, help="seed of --sample (default 1)")
    which.add_argument("--files", action="append", metavar="GLOB",
                       help="only files matching GLOB, e.g. 'vesk/src/utf8*' (repeatable)")
    which.add_argument("--operators", metavar="LIST",
                       help="only these operator families, comma-separated")
    which.add_argument("--only", action="append", metavar="ID",
                       help="only the mutant with this id (repeatable)")
    which.add_argument("--survivors", action="store_true",
                       help="only the mutants that survived the last pass in the work directory")
    which.add_argument("--resume", action="store_true",
                       help="go on with the last pass in the work directory: keep its verdicts, "
                            "leave out the mutants it judged (unless --only or --survivors "
                            "names them, which are judged again) and add the new verdicts to it")
    p.add_argument("--list", action="store_true", help="list the chosen mutants and stop")
    p.add_argument("--report", action="store_true",
                   help="print the score of the last pass in the work directory again (with "
                        "the equivalent list as it is now) and stop")
    p.add_argument("--merge", action="append", type=Path, metavar="WORK",
                   help="with --report: add the verdicts of the last pass in this other work "
                        "directory too (repeatable; a mutant judged in several takes the verdict "
                        "of the last one named), e.g. of passes run side by side")
    p.add_argument("--rekey", action="store_true",
                   help="rewrite the scope's equivalent list (and the work directory's results) "
                        "with today's ids, e.g. after merging entries written with the ids that "
                        "hashed the path, and stop")
    p.add_argument("-j", "--jobs", type=int, default=8,
                   help="parallel build and test jobs (default 8)")
    p.add_argument("--workers", type=int,
                   help="mutants built and tested at once, each in a copy of its own; they "
                        "share --jobs (default: half of --jobs, at most 4; a compile is serial, "
                        "so one worker would leave most of the jobs idle)")
    p.add_argument("--timeout", type=float, metavar="S",
                   help="limit of one mutant's tests in seconds (default: 10 times the unmutated "
                        "run, at least 60)")
    p.add_argument("--work", type=Path,
                   help="the pass's own copy and build (default: build-mutation/ for the vesk "
                        "scope, build-mutation-suite/ for the suite)")
    p.add_argument("--build-type", default="RelWithDebInfo",
                   help="CMAKE_BUILD_TYPE of the pass's build (default RelWithDebInfo, as the "
                        "default preset)")
    p.add_argument("--equivalents", type=Path,
                   help="the list of equivalent mutants (default here: equivalent.txt for the "
                        "vesk scope, equivalent-suite.txt for the suite)")
    p.add_argument("--fail-under", type=float, metavar="PCT",
                   help="exit 1 when the total score is below PCT")
    args = p.parse_args(argv)
    args.scope = SCOPES[args.scope]
    if args.work is None:
        args.work = ROOT / args.scope.work
    if args.equivalents is None:
        args.equivalents = HERE / args.scope.equivalents
    if args.sample is not None and args.sample <= 0:
        p.error("--sample needs a positive count")
    if args.jobs < 1:
        p.error("--jobs needs a positive count")
    if args.workers is None:
        args.workers = min(4, max(1, args.jobs // 2))
    if args.workers < 1:
        p.error("--workers needs a positive count")
    if args.operators:
        unknown = set(args.operators.split(",")) - set(OPERATORS)
        if unknown:
            p.error(f"unknown operators: {', '.join(sorted(unknown))}")
    return args


def scope_texts(scope: Scope, root: Path) -> dict[str, str]:
    """The scope's files in `root` and their content. Ids count identical sites over all of
    them, so they are found over the whole scope, whatever --files chooses."""
    return {f: (root / f).read_text(encoding="utf-8") for f in scope.files(root)}


def choose(all_mutants: list[Mutant], args: argparse.Namespace, last: list) -> list[Mutant]:
    chosen = all_mutants
    if args.files:
        chosen = [m for m in chosen if any(fnmatch.fnmatch(m.file, g) for g in args.files)]
    if args.operators:
        families = set(args.operators.split(","))
        chosen = [m for m in chosen if m.operator in families]
    if args.only:
        chosen = [m for m in chosen if m.id in set(args.only)]
    if args.survivors:
        survived = {o.id for o in last if o.result == outcomes.SURVIVED}
        chosen = [m for m in chosen if m.id in survived]
    elif args.resume and not args.only:
        judged = {o.id for o in last}
        chosen = [m for m in chosen if m.id not in judged]
    if args.sample is not None and args.sample < len(chosen):
        chosen = random.Random(args.seed).sample(chosen, args.sample)
    # File by file and in file order: consecutive mutants of one file rebuild only that file.
    return sorted(chosen, key=lambda m: (m.file, m.start, m.id))


# A worker takes this many mutants of one file at a time, at most: a file's mutants in one group
# would keep one worker busy for hours while the others wait at the end.
GROUP_SIZE = 20


def chunks(items: list, size: int) -> list[list]:
    """`items` in order, in as few runs of at most `size` as can be, of nearly equal length."""
    count = -(-len(items) // size)
    return [items[k * len(items) // count:(k + 1) * len(items) // count] for k in range(count)]


class Pass:
    """The mutants of one run, shared by the workers: each takes the next group of one file's
    mutants, so that a worker's consecutive mutants rebuild one file of its own copy."""

    def __init__(self, scope: Scope, chosen: list[Mutant], texts: dict[str, str], limit: float,
                 equivalents: dict[str, str], results_path: Path, header: dict,
                 kept: list[outcomes.Outcome] = ()):
        self.scope = scope
        self.groups = [
            chunk
            for f in dict.fromkeys(m.file for m in chosen)
            for chunk in chunks([m for m in chosen if m.file == f], GROUP_SIZE)
        ]
        # Longest first, so that no worker is left with a long group at the end.
        self.groups.sort(key=len, reverse=True)
        self.total = len(chosen)
        self.texts = texts
        self.limit = limit
        self.equivalents = equivalents
        self.results_path = results_path
        self.header = header
        self.earlier = list(kept)  # verdicts of an earlier pass that this one goes on with
        self.done: list[outcomes.Outcome] = []
        self.failure: BaseException | None = None
        self._lock = threading.Lock()

    def all_verdicts(self) -> list[outcomes.Outcome]:
        """The earlier pass's verdicts, each replaced by this pass's once it has one: a pass that
        is stopped half way loses none of them."""
        again = {o.id for o in self.done}
        return [o for o in self.earlier if o.id not in again] + self.done

    def next_group(self) -> list[Mutant] | None:
        with self._lock:
            return self.groups.pop(0) if self.groups else None

    def record(self, mutant: Mutant, result: str, seconds: float,
               killed_by: list[str] | None = None) -> None:
        source = self.texts[mutant.file].splitlines()[mutant.line - 1]
        outcome = outcomes.Outcome.of(mutant, result, seconds, source, killed_by)
        with self._lock:
            self.done.append(outcome)
            outcomes.save_results(self.results_path, self.header, self.all_verdicts())
            note = " (listed as equivalent)" if mutant.id in self.equivalents else ""
            print(f"[{len(self.done)}/{self.total}] {mutant.site()} {mutant.change()} "
                  f"[{mutant.id}]: {result}{note} ({seconds:.0f} s)", flush=True)

    def work(self, workspace: Workspace) -> None:
        """One worker: mutants one at a time in its own copy, until none is left or it stops."""
        try:
            while (group := self.next_group()) is not None:
                for mutant in group:
                    if workspace.stopped:
                        return
                    started = time.monotonic()
                    result, killed_by = self._judge(workspace, mutant)
                    if workspace.stopped:
                        return  # the step was killed by the stop: no verdict
                    self.record(mutant, result, time.monotonic() - started, killed_by)
        except BaseException as e:  # reported by the main thread, which stops the others
            self.failure = e

    def _judge(self, workspace: Workspace, mutant: Mutant) -> tuple[str, list[str]]:
        """The mutant's verdict, and the tests that failed on it."""
        logs = workspace.work
        with workspace.mutated(mutant, self.texts[mutant.file]):
            if not workspace.build(list(self.scope.targets), logs / "mutant-build.log").ok:
                # Kept, so that one can see why: most often the change does not compile.
                shutil.copyfile(logs / "mutant-build.log", logs / f"not-built-{mutant.id}.log")
                return outcomes.NOT_BUILT, []
            step = workspace.test(self.scope.labels, logs / "mutant-test.log", self.limit,
                                  slow=workspace.slow)
        if step.timed_out:
            return outcomes.TIMED_OUT, step.failed
        return (outcomes.SURVIVED if step.ok else outcomes.KILLED), step.failed


def prepare(workspace: Workspace, scope: Scope, timeout: float | None) -> float:
    """Configures and builds one copy and runs its tests unmutated; their time in seconds.
    Raises RuntimeError naming the log when a step fails."""
    logs = workspace.work
    if not workspace.configure(logs / "configure.log").ok:
        raise RuntimeError(f"configuring failed; see {logs / 'configure.log'}")
    if not workspace.build(list(scope.targets), logs / "build.log").ok:
        raise RuntimeError(f"the unmutated copy does not build; see {logs / 'build.log'}")
    baseline = workspace.test(scope.labels, logs / "test.log", timeout=timeout or 600)
    if not baseline.ok:
        raise RuntimeError(f"the tests fail without any mutant; see {logs / 'test.log'}")
    workspace.slow = workspace.slow_tests(SLOW_TEST_SECONDS)
    return baseline.seconds


class StopRequest:
    """Signal handler that only notes the signal: no exception is raised into the middle of
    a file write or a lock, and the workers finish (and write their files back) on their own."""

    def __init__(self):
        self.signal: int | None = None

    def __call__(self, signum, _frame):
        self.signal = signum


def run_threads(targets, workspaces: list[Workspace]) -> int | None:
    """Runs one thread per workspace and waits for all of them. Ctrl-C, SIGTERM or SIGHUP stop
    every workspace (its running step is killed); the signal's number is returned, None when the
    threads ran to their end."""
    request = StopRequest()
    previous = {s: signal.signal(s, request) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
    try:
        threads = [threading.Thread(target=t) for t in targets]
        for t in threads:
            t.start()
        stopping_since: float | None = None
        while any(t.is_alive() for t in threads):
            time.sleep(0.1)
            if request.signal is not None and stopping_since is None:
                stopping_since = time.monotonic()
                for w in workspaces:
                    w.stop()
            elif stopping_since is not None and time.monotonic() - stopping_since > 10:
                for w in workspaces:
                    w.stop(force=True)
        return request.signal
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)


def report_last(args: argparse.Namespace) -> int:
    results_path = args.work.resolve() / "results.json"
    done = outcomes.load_results(results_path)
    for other in args.merge or []:
        more = outcomes.load_results(other.resolve() / "results.json")
        again = {o.id for o in more}
        done = [o for o in done if o.id not in again] + more
    if not done:
        print(f"mutate: no results in {results_path}", file=sys.stderr)
        return 2
    all_ids = {m.id for m in find_scope_mutants(scope_texts(args.scope, ROOT), args.scope.name)}
    # A verdict whose mutant is gone (its line has changed since) says nothing of the code as it
    # is; the mutants of the changed line are new, and the next --resume judges them.
    gone = [o for o in done if o.id not in all_ids]
    current = [o for o in done if o.id in all_ids]
    print(outcomes.report(current, outcomes.load_equivalents(args.equivalents), all_ids))
    if gone:
        print(f"\n{len(gone)} verdicts left out: their mutants are no longer in the sources")
    return 0


def rekey(args: argparse.Namespace) -> int:
    """--rekey: the scope's equivalent list and last results with today's ids."""
    texts = scope_texts(args.scope, ROOT)
    done = rekey_equivalents(args.equivalents, texts, args.scope.name)
    for change in done.moved:
        print(f"rekeyed {change}")
    for raw in done.duplicates:
        print(f"listed again (both kept): {raw}")
    for raw in done.unknown:
        print(f"matches no site (left as it is): {raw}", file=sys.stderr)
    results = rekey_results(args.work.resolve() / "results.json", texts, args.scope.name)
    print(f"mutate: {len(done.moved)} entries of {args.equivalents} and {results} results "
          f"rekeyed; {len(done.unknown)} match no site")
    return 1 if done.unknown else 0


def lock_work_directory(work: Path):
    """Holds <work>/lock for the life of the process: two passes in one copy would write each
    other's mutants back. Exits when another pass holds it."""
    work.mkdir(parents=True, exist_ok=True)
    lock = open(work / "lock", "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        sys.exit(f"mutate: another pass is running in {work}")
    return lock


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    if args.report:
        return report_last(args)
    if args.rekey:
        return rekey(args)
    cap_file_size()
    work = args.work.resolve()
    lock = lock_work_directory(work)  # noqa: F841  (held until the process ends)
    jobs = max(1, args.jobs // args.workers)
    workspaces = [Workspace(ROOT, work / f"worker-{k}", jobs, args.build_type)
                  for k in range(1, args.workers + 1)]
    contain = containment_prefix()
    if not contain:
        print("mutate: no PID namespace for the tests here (needs root and util-linux's "
              "unshare): what a mutant leaves running is not ended", file=sys.stderr)
    for workspace in workspaces:
        workspace.contain = contain
        workspace.work.mkdir(parents=True, exist_ok=True)
        restored = workspace.restore_pending()
        if restored:
            print(f"mutate: wrote back {restored}, left mutated by a run that was killed",
                  flush=True)
        workspace.sync()

    texts = scope_texts(args.scope, workspaces[0].mirror)
    all_mutants = find_scope_mutants(texts, args.scope.name)
    results_path = work / "results.json"
    chosen = choose(all_mutants, args, outcomes.load_results(results_path))
    equivalents = outcomes.load_equivalents(args.equivalents)
    if args.list:
        for m in chosen:
            note = "  (equivalent)" if m.id in equivalents else ""
            print(f"{m.id}  {m.site()}  {m.operator:<10} {m.change()}{note}")
        print(f"{len(chosen)} of {len(all_mutants)} mutants")
        return 0

    print(f"mutate: building {len(workspaces)} unmutated copies in {work}", flush=True)
    baselines: list[float] = []
    errors: list[str] = []

    def prepare_one(w: Workspace):
        try:
            baselines.append(prepare(w, args.scope, args.timeout))
        except RuntimeError as e:
            errors.append(str(e))

    if run_threads([lambda w=w: prepare_one(w) for w in workspaces], workspaces) is not None:
        print("mutate: interrupted", file=sys.stderr)
        return 130
    if errors:
        print(f"mutate: {errors[0]}", file=sys.stderr)
        return 2
    limit = args.timeout or max(60.0, 10 * max(baselines))
    print(f"mutate: unmutated tests pass in {max(baselines):.1f} s; limit per mutant "
          f"{limit:.0f} s; {len(chosen)} of {len(all_mutants)} mutants, {len(workspaces)} "
          f"worker(s) at -j {jobs}", flush=True)

    header = {"started": time.strftime("%Y-%m-%dT%H:%M:%S%z"), "argv": argv,
              "sites": len(all_mutants)}
    earlier = outcomes.load_results(results_path) if args.resume else []
    run = Pass(args.scope, chosen, texts, limit, equivalents, results_path, header, earlier)
    interrupted = run_threads([lambda w=w: run.work(w) for w in workspaces], workspaces)
    if interrupted is not None:
        print("mutate: interrupted; every file is written back", file=sys.stderr, flush=True)
    if run.failure is not None:
        raise run.failure

    all_ids = {m.id for m in all_mutants}
    print(outcomes.report([o for o in run.all_verdicts() if o.id in all_ids], equivalents,
                          all_ids))
    print(f"\nresults: {results_path}")
    if interrupted is not None:
        return 128 + interrupted
    score = outcomes.tally([o for o in run.all_verdicts() if o.id in all_ids],
                           equivalents)[1].score()
    if args.fail_under is not None and score is not None and score < args.fail_under:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
