"""Worker copies of the tree, their builds, and the tests run against them
(scripts/mutants.py).

A test is one gtest test of one executable. A mutant runs the tests that
reach its lines, fastest first, a few fast ones of one executable to a
process; the first failed assertion ends the process (--gtest_break_on_failure),
and every process a test started is ended with it (each runs in a process
group of its own).
"""

import json
import os
import shutil
import signal
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# A batch of tests of one executable in one process, while their time in the
# unmutated run stays under this.
BATCH_SECONDS = 0.5


@dataclass
class Test:
    exe: str  # the executable's name in the build's tests/ folder
    name: str  # Suite.Name, as --gtest_filter takes it
    seconds: float = 0.0  # in the unmutated run


def run_group(cmd, env, timeout, cwd=None):
    """Runs cmd in a process group of its own: "passed", "failed" or "timed
    out"; whatever it started is ended with it."""
    p = subprocess.Popen(cmd, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         start_new_session=True)
    try:
        verdict = "passed" if p.wait(timeout=timeout) == 0 else "failed"
    except subprocess.TimeoutExpired:
        verdict = "timed out"
    try:
        os.killpg(p.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    p.wait()
    return verdict


def list_tests(exe):
    """The tests of a gtest executable, as --gtest_filter names them."""
    out = subprocess.run([str(exe), "--gtest_list_tests"], capture_output=True, text=True, check=True).stdout
    tests, suite = [], ""
    for line in out.splitlines():
        if not line.strip():
            continue
        if not line.startswith(" "):
            suite = line.split()[0]
        else:
            tests.append(suite + line.split()[0])
    return tests


def batches(tests):
    """The tests in the order they are tried: fastest first, a run of fast
    ones of one executable together."""
    out = []
    for t in sorted(tests, key=lambda t: (t.seconds, t.exe, t.name)):
        last = out[-1] if out else None
        if last and last[0].exe == t.exe and sum(x.seconds for x in last) + t.seconds < BATCH_SECONDS:
            last.append(t)
        else:
            out.append([t])
    return out


def batch_command(exe_dir, batch):
    return [str(exe_dir / batch[0].exe), "--gtest_filter=" + ":".join(t.name for t in batch),
            "--gtest_brief=1", "--gtest_fail_fast", "--gtest_break_on_failure"]


def batch_timeout(batch):
    return 60 + 3 * sum(t.seconds for t in batch)


def source_files():
    """The tree's files, less what .gitignore leaves out (build folders, caches) and .git:
    read from the folder itself, so a copy of the tree without git runs too."""
    for top in sorted(ROOT.iterdir()):
        if top.name in (".git", ".cache") or top.name.startswith("build"):
            continue
        for path in sorted([top, *top.rglob("*")] if top.is_dir() else [top]):
            if path.is_file():
                yield path.relative_to(ROOT)


class Tree:
    """A copy of the tree in `dir`/src, built in `dir`/build; its tests keep
    their files in `dir`/tmp."""

    def __init__(self, dir):
        self.dir = dir
        self.src = dir / "src"
        self.build = dir / "build"
        self.tmp = dir / "tmp"
        self.tmp.mkdir(parents=True, exist_ok=True)
        for f in source_files():
            dst = self.src / f
            dst.parent.mkdir(parents=True, exist_ok=True)
            if not dst.exists() or dst.read_bytes() != (ROOT / f).read_bytes():
                shutil.copyfile(ROOT / f, dst)
        self.current = None  # the file that holds a mutant now

    def configure(self, options, targets, jobs=1, env=None):
        # Brought up to date: a file a stopped run left mutated was copied
        # back with a fresh time, so whatever was built from it is built again.
        # Unoptimised: a mutant is about what the tests see, and this builds
        # in a third of the time.
        subprocess.run(["cmake", "-S", str(self.src), "-B", str(self.build), "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=None", *options],
                       check=True, stdout=subprocess.DEVNULL, env=env)
        subprocess.run(["ninja", f"-j{jobs}", "-C", str(self.build), *targets], check=True,
                       stdout=subprocess.DEVNULL, env=env)

    def ninja(self, targets):
        return subprocess.run(["ninja", "-j1", "-C", str(self.build), *targets], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0

    def ninja_output(self, targets, jobs=1):
        """Builds the targets: (built, what ninja and the compiler said)."""
        r = subprocess.run(["ninja", f"-j{jobs}", "-k0", "-C", str(self.build), *targets], capture_output=True,
                           text=True, errors="replace")
        return r.returncode == 0, r.stdout + r.stderr

    # Files are copied with a fresh time (copyfile, not copy2): a file put
    # back with its old time would look older than the object built from the
    # mutant, and the build would keep that mutant.
    def restore(self):
        if self.current is not None:
            shutil.copyfile(ROOT / self.current, self.src / self.current)
            self.current = None

    def plant(self, m):
        if self.current != m.file:
            self.restore()
        (self.src / m.file).write_text(m.text, encoding="utf-8")
        self.current = m.file

    def object_of(self, rel):
        """The object a source of the tree is compiled to, as ninja names it."""
        if not hasattr(self, "_objects"):
            db = json.loads((self.build / "compile_commands.json").read_text(encoding="utf-8"))
            self._objects = {}
            src = str(self.src) + "/"
            for e in db:
                if e["file"].startswith(src):
                    self._objects[e["file"][len(src):]] = e.get("output") or e["command"].split(" -o ")[1].split()[0]
        return self._objects.get(rel)

    def inputs(self, target):
        """Every source a target is built from, its tools' included."""
        out = subprocess.run(["ninja", "-C", str(self.build), "-t", "inputs", target], capture_output=True,
                             text=True, check=True).stdout
        src = str(self.src) + "/"
        return {p[len(src):] for p in out.split() if p.startswith(src)}


def try_tests(test_batches, exe_dir, env, before=None):
    """Runs the batches until one fails: (verdict, the failing batch's first
    test). `before(batch)` is called first for each batch: False when what
    the batch needs does not build."""
    for batch in test_batches:
        if before is not None and not before(batch):
            return "did not build", None
        verdict = run_group(batch_command(exe_dir, batch), env, batch_timeout(batch))
        if verdict != "passed":
            return "killed", batch[0] if len(batch) == 1 else batch
    return "survived", None


def timed(f, *args):
    start = time.monotonic()
    result = f(*args)
    return result, time.monotonic() - start
