"""The mutation pass's own copy of the project, its build and the one mutated file.

The pass never writes into the checkout it was started from: it copies the project into
<work>/src, builds that copy in <work>/build and mutates files of the copy only, so that a
developer can go on editing and building while a pass runs. Before a mutant is written the
original text is saved in <work>/restore-pending.json; it is written back after the mutant's
tests, on any exception, on Ctrl-C, SIGTERM or SIGHUP (which only ask the workers to stop; see
mutate.py), and first thing on the next start if the tool was killed in between.
"""

from __future__ import annotations

import contextlib
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

from .operators import Mutant

@dataclass
class StepResult:
    ok: bool  # exit status 0
    timed_out: bool
    seconds: float
    failed: list[str] = field(default_factory=list)  # for tests: the ones ctest names as failed


def failed_tests(log_text: str) -> list[str]:
    """The tests that ctest's summary lists after "The following tests FAILED:", as
    `<number> - <name> (<why>)` lines."""
    _, found, rest = log_text.partition("The following tests FAILED:")
    if not found:
        return []
    names = []
    for line in rest.splitlines()[1:]:
        match = re.match(r"\s*\d+ - (\S+) \(", line)
        if not match:
            break
        names.append(match.group(1))
    return names


def _write_durably(path: Path, text: str) -> None:
    temp = path.with_name(path.name + ".mutation-tmp")
    with open(temp, "w", encoding="utf-8", newline="") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temp, path)


# The largest file a build or a mutant's tests may write. A mutant can turn a bounded write into
# an endless one (an append that retries a write that succeeded), and the time limit alone let
# one fill the disk before it stopped it. The project's own largest files are a few hundred MiB.
FILE_SIZE_CAP = 4 << 30


def cap_file_size(cap: int = FILE_SIZE_CAP) -> None:
    """Lowers this process's soft file-size limit to `cap` (or keeps a lower one), for itself and
    every child it starts: past it, a write fails (EFBIG) or the writer gets SIGXFSZ, and the
    mutant's tests fail."""
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    if hard != resource.RLIM_INFINITY:
        cap = min(cap, hard)
    if soft == resource.RLIM_INFINITY or soft > cap:
        resource.setrlimit(resource.RLIMIT_FSIZE, (cap, hard))


# A mutant's tests run in a PID namespace of their own with a /proc of its own: when ctest (its
# first process) ends, the kernel ends every process a mutant left behind, however it hid, and
# none of them spins on into the next mutant's tests. util-linux's unshare makes it; it needs root
# (a user namespace would make the tests believe they are root).
CONTAINMENT = ["unshare", "--pid", "--fork", "--kill-child", "--mount-proc"]


def containment_prefix(probe=subprocess.run) -> list[str]:
    """CONTAINMENT where it works here, else nothing (the tests then run as they are)."""
    if shutil.which(CONTAINMENT[0]) is None:
        return []
    try:
        done = probe([*CONTAINMENT, "true"], stdin=subprocess.DEVNULL,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return []
    return list(CONTAINMENT) if done.returncode == 0 else []


def _end_group(child: subprocess.Popen, grace: float = 10.0) -> None:
    """Ends the step's process group: SIGTERM first, so that ninja stops its compilers (they run
    in process groups of their own and would otherwise write an object of a mutant after the
    original is back), then SIGKILL after `grace` seconds."""
    for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, None)):
        with contextlib.suppress(ProcessLookupError):
            os.killpg(child.pid, sig)
        try:
            child.wait(timeout=wait)
            return
        except subprocess.TimeoutExpired:
            continue


class Workspace:
    """<work>/src (the copy), <work>/build (its build) and the pending-restore record."""

    def __init__(self, root: Path, work: Path, jobs: int, build_type: str):
        self.root = root
        self.work = work
        self.mirror = work / "src"
        self.build_dir = work / "build"
        self.jobs = jobs
        self.build_type = build_type
        self.slow: list[str] = []  # the tests run last, once the others pass (see test())
        self.contain: list[str] = []  # the prefix that runs a mutant's tests contained
        self._pending = work / "restore-pending.json"
        self._lock = threading.Lock()
        self._running: subprocess.Popen | None = None
        self._stopped = False
        if self.build_dir.resolve() == (root / "build").resolve():
            raise ValueError("the mutation pass never uses the main build directory")

    # --- the copy -------------------------------------------------------------------------

    def restore_pending(self) -> str | None:
        """Writes back a file that a killed earlier run left mutated; its path, or None."""
        if not self._pending.exists():
            return None
        record = json.loads(self._pending.read_text(encoding="utf-8"))
        _write_durably(self.mirror / record["file"], record["original"])
        self._pending.unlink()
        return record["file"]

    def _project_files(self) -> list[str]:
        """The checkout's files as git sees them (tracked and new, not ignored); every file but
        .git and build* directories where git is not available."""
        try:
            listing = subprocess.run(
                ["git", "-C", str(self.root), "ls-files", "-z", "--cached", "--others",
                 "--exclude-standard"],
                check=True, capture_output=True,
            ).stdout.decode()
            return [f for f in listing.split("\0") if f and (self.root / f).is_file()]
        except (OSError, subprocess.CalledProcessError):
            files = []
            for dirpath, dirnames, filenames in os.walk(self.root):
                rel = Path(dirpath).relative_to(self.root)
                dirnames[:] = [
                    d for d in dirnames
                    if d != ".git" and not (rel == Path(".") and d.startswith("build"))
                ]
                files += [str(rel / f) for f in filenames]
            return files

    def sync(self) -> int:
        """Makes the copy equal to the checkout, writing only what differs (so the build stays
        incremental); how many files it wrote or removed."""
        self.work.mkdir(parents=True, exist_ok=True)
        wanted = set(self._project_files())
        changed = 0
        for rel in sorted(wanted):
            source, target = self.root / rel, self.mirror / rel
            data = source.read_bytes()
            if target.is_file() and target.read_bytes() == data:
                continue
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(data)
            os.chmod(target, source.stat().st_mode & 0o777)
            changed += 1
        for dirpath, _, filenames in os.walk(self.mirror):
            for name in filenames:
                rel = str((Path(dirpath) / name).relative_to(self.mirror))
                if rel not in wanted:
                    (Path(dirpath) / name).unlink()
                    changed += 1
        return changed

    def read(self, rel: str) -> str:
        return (self.mirror / rel).read_text(encoding="utf-8")

    @contextlib.contextmanager
    def mutated(self, mutant: Mutant, original: str):
        """Writes `mutant` into the copy for the duration of the block, then the original back."""
        target = self.mirror / mutant.file
        # The record comes first: whenever the mutant may be on disk, the original is too.
        _write_durably(self._pending, json.dumps({"file": mutant.file, "original": original}))
        try:
            _write_durably(target, mutant.apply(original))
            yield
        finally:
            _write_durably(target, original)
            self._pending.unlink(missing_ok=True)

    # --- build and tests -------------------------------------------------------------------

    def stop(self, force: bool = False) -> None:
        """Ends the step that is running (SIGTERM, or SIGKILL with `force`) and refuses every
        later one: the pass ends."""
        with self._lock:
            self._stopped = True
            if self._running is not None:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(self._running.pid, signal.SIGKILL if force else signal.SIGTERM)

    def run_step(self, command: list[str], log: Path, timeout: float,
                 env: dict[str, str] | None = None) -> StepResult:
        """Runs `command` in a session of its own with its output in `log`; kills its whole
        process group at `timeout` seconds or when the pass is stopped."""
        started = time.monotonic()
        with open(log, "wb") as out, self._lock:
            if self._stopped:
                return StepResult(False, False, 0.0)
            child = subprocess.Popen(
                command, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                start_new_session=True, env=env,
            )
            self._running = child
        try:
            rc = child.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            _end_group(child)
            return StepResult(False, True, time.monotonic() - started)
        finally:
            with self._lock:
                self._running = None
        return StepResult(rc == 0, False, time.monotonic() - started)

    @property
    def stopped(self) -> bool:
        return self._stopped

    def configure(self, log: Path) -> StepResult:
        # Run every time: quick when nothing changed, and a new --build-type takes effect.
        # Warnings stay warnings: a mutant that only draws one (an unused result) must still be
        # built and judged by the tests.
        return self.run_step(
            ["cmake", "-S", str(self.mirror), "-B", str(self.build_dir), "-G", "Ninja",
             f"-DCMAKE_BUILD_TYPE={self.build_type}", "-DVESK_WARNINGS_AS_ERRORS=OFF",
             "-DVESK_BUILD_BENCHMARKS=OFF", "-DVESK_BUILD_FUZZERS=OFF",
             # One mutated source should recompile that source, not the unity unit around it.
             "-DVESK_UNITY_BUILD=OFF"],
            log, timeout=600,
        )

    def build(self, targets: list[str], log: Path, timeout: float = 900) -> StepResult:
        return self.run_step(
            ["ninja", "-C", str(self.build_dir), "-j", str(self.jobs), *targets], log, timeout
        )

    def test(self, labels: str, log: Path, timeout: float,
             slow: list[str] | None = None) -> StepResult:
        """Runs the tests of `labels`; the first failing test decides and the rest need not run.

        ctest starts the longest tests first and lets every started test finish after a failure,
        so a mutant that a quick test kills would still wait for the slowest one. With `slow`
        (test names), the other tests run first and the slow ones only when those pass."""
        started = time.monotonic()
        if not slow:
            return self._ctest(["-L", labels], log, timeout)
        pattern = "^(" + "|".join(ctest_literal(name) for name in slow) + ")$"
        quick = self._ctest(["-L", labels, "-E", pattern], log, timeout)
        if not quick.ok:
            return quick
        left = timeout - (time.monotonic() - started)
        if left <= 0:
            return StepResult(False, True, time.monotonic() - started)
        # The slow tests mostly wait (for a time limit, a pulse), so they all start at once.
        rest = self._ctest(["-L", labels, "-R", pattern], log.with_name(log.stem + "-slow.log"),
                           left, jobs=max(self.jobs, len(slow)))
        return StepResult(rest.ok, rest.timed_out, time.monotonic() - started, rest.failed)

    def _ctest(self, selection: list[str], log: Path, timeout: float,
               jobs: int | None = None) -> StepResult:
        step = self.run_step(
            [*self.contain, "ctest", "--test-dir", str(self.build_dir), *selection,
             "-j", str(jobs or self.jobs),
             "--stop-on-failure", "--timeout", str(max(1, int(timeout))), "--output-on-failure"],
            log, timeout, env={**os.environ, "TMPDIR": str(self.fresh_temp_dir())},
        )
        if not step.ok and log.exists():
            step.failed = failed_tests(log.read_text(encoding="utf-8", errors="replace"))
        return step

    def fresh_temp_dir(self) -> Path:
        """<work>/tmp, emptied: the tests' TMPDIR. A test that a mutant stops half way leaves its
        temporary directories behind; they land here, not in the machine's /tmp, and go before
        the next mutant's tests. Open to every user with the sticky bit, as /tmp is: tests that
        run as root become ordinary users and make their temporary directories there too."""
        temp = self.work / "tmp"
        if temp.exists():
            _remove_tree(temp)
        temp.mkdir(parents=True)
        temp.chmod(0o1777)  # mkdir's mode goes through the umask; chmod's does not
        return temp

    def slow_tests(self, threshold: float) -> list[str]:
        """The tests whose average time in this build's runs so far is at least `threshold`
        seconds, from ctest's own record of them."""
        return slow_tests_in(self.build_dir / "Testing" / "Temporary" / "CTestCostData.txt",
                             threshold)


def _remove_tree(root: Path) -> None:
    """Removes `root` and everything below it, giving back the permissions a test took away
    (a directory left without them cannot be emptied), and never following a symbolic link."""
    def retry(function, path, _error):
        with contextlib.suppress(OSError):
            os.chmod(os.path.dirname(path), 0o700)
            if not os.path.islink(path) and os.path.isdir(path):
                os.chmod(path, 0o700)
        with contextlib.suppress(OSError):
            function(path)

    shutil.rmtree(root, onerror=retry)
    if root.exists():  # what could still not go (a mount a test left, say) stays; noted once
        print(f"mutate: could not empty {root}", flush=True)


def ctest_literal(name: str) -> str:
    """`name` as a ctest regular expression that matches it literally."""
    return "".join("\\" + c if c in "\\^$.|?*+()[]{}" else c for c in name)


def slow_tests_in(cost_data: Path, threshold: float) -> list[str]:
    """Reads ctest's CTestCostData.txt: a line `name runs average-seconds` per test, then a line
    `---` and the names of the tests that failed last. A missing file lists nothing."""
    try:
        lines = cost_data.read_text(encoding="utf-8").splitlines()
    except (FileNotFoundError, NotADirectoryError):
        return []
    slow = []
    for line in lines:
        if line.strip() == "---":
            break
        parts = line.rsplit(" ", 2)
        if len(parts) != 3:
            continue
        try:
            if float(parts[2]) >= threshold:
                slow.append(parts[0])
        except ValueError:
            continue  # not a cost line; ctest writes nothing else above the separator
    return slow
