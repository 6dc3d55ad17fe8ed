#!/usr/bin/env python3
"""Mutation run over the plug-in's sources and the tools' lower layer.

Plants the usual small faults (scripts/mutants_plant.py), one at a time, in
worker copies of the tree (one per core), rebuilds what the mutated file is
built into, and runs the tests that reach the mutated lines. A mutant is
killed (a test failed or timed out), survived, or did not build. Survivors
that are listed, with a reason, in scripts/mutants-equivalent.json are
counted as equivalent; any other survivor fails the run.

Two sets of sources, each a mode:
  plugin  plugin/, unidata/, vx40/ and the inline members of host/: vx40.so
          is rebuilt alone and the suites of --build load it (VX40_PLUGIN),
          with the contract checks of the library;
  tools   the code every tool trusts: the frame codec and finder, the
          recording format, the JSON reading, the wire-fault table, the
          tap's round rule and the simulator's counts: every mutant inside a
          function body is built into one copy of its file, chosen at run
          time by VX40_MUTANT (scripts/mutants_schemata.py), so a mutant
          costs its tests' run alone; a survivor there, and a mutant outside
          any function body, is rebuilt into the worker's own build.

Which tests reach which lines comes from one run of every test alone against
a build made with --coverage (the unmutated suite's run, which must pass); a
mutant runs those tests, fastest first, and stops at the first failed
assertion. A mutant on lines no test runs survives without a run. Without
gcov, every test of the executables that reach the file is run. A mutant
listed as equivalent is not run unless --check-equivalents is given (then
one that is killed is named).

A third mode, conform, is a measurement rather than a test: the plug-in's
mutants loaded into vx40-bench and graded by vx40-conform's catalogue on a
pseudo-terminal pair, --lanes at once (scripts/mutants_conform.py); a
mutant is caught or not caught, and by which cases. It exits 0 when every
mutant drawn was tried, 1 when the unmutated plug-in fails the catalogue
(or a program is missing), 130 or 143 when stopped by SIGINT or SIGTERM.

    scripts/mutants.py --build build [--mode all|plugin|tools] [--jobs N]
                       [--only SUBSTRING] [--list] [--report FILE] [--no-coverage]
                       [--check-equivalents]
    scripts/mutants.py --build build --mode conform [--lanes N] [--sample N] [--seed S]
                       [--case ID]... [--jobs N] [--only SUBSTRING] [--list] [--report FILE]

--build names a configured native build with the tests built (the plug-in's
suites are its executables). The last line of the output counts the
plug-in's mutants ("mutants: "), the line before the tools' ("mutants (tools): ").
"""

import argparse
import concurrent.futures
import json
import os
import resource
import shutil
import subprocess
import sys
import time
from pathlib import Path

# Its modules are read from beside it without leaving compiled copies in the tree.
sys.dont_write_bytecode = True
import mutants_coverage as coverage  # noqa: E402
import mutants_plant as plant  # noqa: E402
import mutants_schemata as schemata  # noqa: E402
import mutants_work as work  # noqa: E402

ROOT = plant.ROOT
EQUIVALENT_FILE = ROOT / "scripts" / "mutants-equivalent.json"

PLUGIN_SOURCES = [(f, None) for f in (
    "plugin/entry.cpp", "plugin/vx40_provider.h", "unidata/unidata_device.h", "unidata/unidata_settings.h",
    "vx40/vx40.cpp", "vx40/vx40.h", "vx40/alarm_table.cpp", "host/vdevice.h", "host/provider.h",
    "host/spdevice.h", "host/ttime.h")]
# The tap's round rule: where a round begins and ends (end_round and what
# decides to call it); the simulator's counts of rounds, script entries and
# requests served.
TOOLS_SOURCES = [
    ("protocol/frame.cpp", None),
    ("protocol/text.cpp", None),
    ("io/recording.cpp", None),
    ("io/json_text.cpp", None),
    ("emulator/wire_fault.cpp", None),
    ("ups/tap_rounds.cpp", {"end_round", "answered", "time_out", "judge_expired", "end_session", "on_request"}),
    ("emulator/ups.cpp", {"answer", "feed_rounds", "restart", "hold_script", "step_script", "script_place"}),
]
PLUGIN_EXES = ("vx40_tests", "vx40_heap_tests", "vx40_bench_tests")
TOOLS_EXES = ("vx40_tests", "vx40_bench_tests", "vx40_ups_tests", "vx40_conform_tests")
COVERAGE_FLAGS = ["-DCMAKE_CXX_FLAGS=-O0 --coverage", "-DCMAKE_EXE_LINKER_FLAGS=--coverage",
                  "-DCMAKE_SHARED_LINKER_FLAGS=--coverage"]


class Copies:
    """Every mutant inside a function body built into one copy of its file
    (scripts/mutants_schemata.py); a mode then tries those by choosing them
    at run time, the rest the plain way."""

    def make_copies(self, tree, mutants, build_file, no_data=False):
        """`build_file(f)`: builds what the copy of f goes into, (built, output)."""
        self.copies = tree
        self.ids = {id(m): i for i, m in enumerate(mutants)}
        self.in_copy, self.refused, self.suspect = set(), set(), set()
        by_file = {}
        for m in mutants:
            by_file.setdefault(m.file, {})[self.ids[id(m)]] = m
        for f, ms in by_file.items():
            src = (ROOT / f).read_text(encoding="utf-8")
            inside, _ = schemata.place(src, f, ms)

            def compile_copy(text, f=f):
                (tree.src / f).write_text(text, encoding="utf-8")
                return build_file(f)

            copy, left_out = schemata.converge(src, ms, inside, compile_copy, f, no_data=no_data) \
                if inside else (None, [])
            if copy is None:
                (tree.src / f).write_text(src, encoding="utf-8")
                continue
            self.in_copy |= set(copy.branches)
            self.refused |= set(left_out)
            self.suspect |= {i for i in copy.branches if schemata.may_lose_a_use(src, ms[i], inside[i])}
        print(f"{self.prefix}: {len(self.in_copy)} of {len(mutants)} built into copies of their files, "
              f"{len(self.refused)} refused there", flush=True)

    def try_copy(self, w, m, tests, env, exe_dir, builds_alone):
        """The mutant's verdict from its copy, or None where the plain way
        decides (a survivor, a mutant outside the copies, one no test runs).
        `builds_alone()` plants it in the worker and builds it there."""
        i = self.ids.get(id(m))
        if i in self.refused:
            return "did not build", "its branch of the file's copy"
        if i not in self.in_copy or not tests:
            return None
        mark = w.dir / "fell-off"
        mark.unlink(missing_ok=True)
        env = dict(env, **{schemata.ENV: str(i), schemata.FELL_OFF_ENV: str(mark)})
        verdict = work.try_tests(work.batches(tests), exe_dir, env)
        if mark.exists():
            return "did not build", "it runs off the end of a function that returns a value"
        if verdict[0] == "survived":
            return None
        if i in self.suspect:
            w.plant(m)
            return verdict if builds_alone() else ("did not build", None)
        return verdict


class PluginLibrary(Copies):
    """vx40.so alone, unoptimised, built in worker copies of the tree; the
    mutants inside function bodies built into one more, chosen at each call."""
    prefix, sources = "mutants", PLUGIN_SOURCES
    LIB = ["-DVX40_TESTS=OFF", "-DVX40_BENCH=OFF", "-DVX40_PCH=ON"]

    def worker(self, folder):
        return work.Tree(folder), ["-DCMAKE_CXX_FLAGS=-O0", *self.LIB]

    def build_copies(self, base, mutants, jobs):
        """The copies go into one more vx40.so, which keeps no data of its
        own either (the mutant is read at each call): its tree."""
        tree, options = self.worker(base / "wc")
        tree.configure(options, ["vx40"], jobs)
        self.make_copies(tree, mutants, lambda f: tree.ninja_output(["vx40"], jobs), no_data=True)
        ok, said = tree.ninja_output(["vx40"], jobs)
        if not ok:
            sys.exit(f"mutants: the build of the mutants' copies fails:\n{said[-3000:]}")
        return tree


class PluginMode(PluginLibrary):
    """vx40.so alone rebuilt in each worker; the suites of --build load it."""
    name = "plugin"

    def __init__(self, build, base, jobs):
        self.exe_dir = build / "tests"
        exes = [e for e in PLUGIN_EXES if (self.exe_dir / e).exists()]
        if "vx40_tests" not in exes:
            sys.exit(f"mutants: {self.exe_dir / 'vx40_tests'} is missing: build the tests in {build} first")
        builds = [self.worker(base / f"w{i}") for i in range(jobs)]
        self.workers = [w for w, _ in builds]
        self.cov_tree = work.Tree(base / "coverage")
        builds.append((self.cov_tree, [*COVERAGE_FLAGS, *self.LIB]))
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            list(pool.map(lambda b: b[0].configure(b[1], ["vx40"]), builds))
        self.tests = [work.Test(e, n) for e in exes for n in work.list_tests(self.exe_dir / e)]
        self.reach = {f: set(range(len(self.tests))) for f, _ in self.sources}

    def measure(self, base, jobs, read):
        cov = coverage.Coverage(self.tests)
        env = dict(os.environ, VX40_PLUGIN=str(self.cov_tree.build / "vx40.so"))
        ok = cov.measure(self.exe_dir, env, base / "coverage-runs", self.cov_tree.src, lambda p: read, jobs)
        for w in self.workers[:1]:
            for cmd in contract_commands(w):
                if work.run_group(cmd, dict(os.environ), 60) != "passed":
                    sys.exit(f"mutants: a contract check fails without any mutant: {' '.join(cmd)}")
        return cov if ok else cov.failed

    def prepare(self, base, mutants, jobs):
        """The copies' library's contract checks run once, for every mutant in it."""
        tree = self.build_copies(base, mutants, jobs)
        for cmd in contract_commands(tree):
            if work.run_group(cmd, dict(os.environ), 60) != "passed":
                print(f"mutants: the copies' library fails {Path(cmd[-1]).stem}: each mutant built alone",
                      flush=True)
                self.in_copy = set()

    def try_mutant(self, w, m, tests):
        env = {k: v for k, v in os.environ.items() if k not in (schemata.ENV, schemata.FELL_OFF_ENV)}
        env.update(VX40_PLUGIN=str(self.copies.build / "vx40.so"), TEST_TMPDIR=str(w.tmp) + "/")
        decided = self.try_copy(w, m, tests, env, self.exe_dir, lambda: w.ninja(["vx40"]))
        if decided is not None:
            return decided
        w.plant(m)
        if not w.ninja(["vx40"]):
            return "did not build", None
        env = dict(os.environ, VX40_PLUGIN=str(w.build / "vx40.so"), TEST_TMPDIR=str(w.tmp) + "/")
        for cmd in contract_commands(w):
            if work.run_group(cmd, env, 60) != "passed":
                return "killed", "contract: " + Path(cmd[-1]).stem
        if not tests:
            return "survived", "no test runs it"
        return work.try_tests(work.batches(tests), self.exe_dir, env)


class ToolsMode(Copies):
    """The tools and the suites that run them, built whole in each worker
    (unoptimised, with --coverage: the first worker's build measures which
    test reaches which line); a mutant relinks what the tests it runs use."""
    name, prefix, sources = "tools", "mutants (tools)", TOOLS_SOURCES
    OPTIONS = [*COVERAGE_FLAGS, "-DVX40_TESTS=ON", "-DVX40_PREFLIGHT=OFF", "-DVX40_PCH=ON"]

    def __init__(self, build, base, jobs):
        self.workers = [work.Tree(base / f"t{i}") for i in range(jobs)]
        w0 = self.workers[0]
        # The first built at full speed, the others made of its objects
        # (scripts/mutants_seed.py).
        options = [*self.OPTIONS, f"-DCMAKE_CXX_COMPILER_LAUNCHER={sys.executable};{ROOT}/scripts/mutants_seed.py"]
        shutil.rmtree(w0.dir / "seed", ignore_errors=True)
        seed = dict(os.environ, VX40_MUTANTS_SEED_FROM=str(w0.dir))
        w0.configure(options, TOOLS_EXES, jobs, seed)
        exes = [e for e in TOOLS_EXES if w0.inputs(f"tests/{e}") & {f for f, _ in self.sources}]
        for w in self.workers[1:]:
            w.configure(options, exes, jobs, dict(seed, VX40_MUTANTS_SEED_TO=str(w.dir)))
        self.exes = exes
        self.exe_dir = w0.build / "tests"
        self.tests = [work.Test(e, n) for e in exes for n in work.list_tests(self.exe_dir / e)]
        inputs = {e: w0.inputs(f"tests/{e}") for e in exes}
        self.reach = {f: {i for i, t in enumerate(self.tests) if f in inputs[t.exe]} for f, _ in self.sources}

    def measure(self, base, jobs, read):
        cov = coverage.Coverage(self.tests)
        ends = tuple(f"/{f}.gcda" for f, _ in self.sources)
        env = {k: v for k, v in os.environ.items() if k != "VX40_PLUGIN"}
        ok = cov.measure(self.exe_dir, env, base / "coverage-tools", self.workers[0].src,
                         lambda p: read and str(p).endswith(ends), jobs)
        return cov if ok else cov.failed

    def prepare(self, base, mutants, jobs):
        w0 = self.workers[0]
        tree = work.Tree(base / ("s" + "c" * (len(w0.dir.name) - 1)))
        seed = dict(os.environ, VX40_MUTANTS_SEED_FROM=str(w0.dir), VX40_MUTANTS_SEED_TO=str(tree.dir))
        options = [*self.OPTIONS, f"-DCMAKE_CXX_COMPILER_LAUNCHER={sys.executable};{ROOT}/scripts/mutants_seed.py"]
        tree.configure(options, self.exes, jobs, seed)
        self.make_copies(tree, mutants, lambda f: tree.ninja_output([tree.object_of(f)], jobs))
        ok, said = tree.ninja_output(self.exes, jobs)
        if not ok:
            sys.exit(f"mutants: the build of the mutants' copies fails:\n{said[-3000:]}")

    def tool_env(self, w):
        counts = w.dir / "gcov"
        shutil.rmtree(counts, ignore_errors=True)
        env = {k: v for k, v in os.environ.items() if k not in ("VX40_PLUGIN", schemata.ENV)}
        env.update(TEST_TMPDIR=str(w.tmp) + "/", GCOV_PREFIX=str(counts), GCOV_ERROR_FILE=str(w.dir / "gcov.log"))
        return env

    def try_mutant(self, w, m, tests):
        decided = self.try_copy(w, m, tests, self.tool_env(w), self.copies.build / "tests",
                                lambda: w.ninja([w.object_of(m.file)]))
        if decided is not None:
            return decided
        w.plant(m)
        if not w.ninja([w.object_of(m.file)]):
            return "did not build", None
        if not tests:
            return "survived", "no test runs it"
        env = self.tool_env(w)
        built = set()

        def build(batch):
            exe = batch[0].exe
            if exe not in built:
                if not w.ninja([exe]):
                    return False
                built.add(exe)
            return True

        return work.try_tests(work.batches(tests), w.build / "tests", env, build)


def contract_commands(worker):
    lib = str(worker.build / "vx40.so")
    checks = ROOT / "tests"
    return [["cmake", f"-DLIB={lib}", "-P", str(checks / name)] for name in ("check_needed.cmake", "check_data.cmake")]


def load_equivalents():
    try:
        # An entry names the file, the line as written (stripped), the line
        # after the change, and which of the file's lines with that text it is
        # ("occurrence", 1 when left out).
        return {(e["file"], e["line"], e["mutant"], e.get("occurrence", 1)): e["reason"]
                for e in json.loads(EQUIVALENT_FILE.read_text(encoding="utf-8"))}
    except (OSError, ValueError, KeyError) as e:
        sys.exit(f"mutants: {EQUIVALENT_FILE}: {e}")


def run_mode(mode_class, args, build, mutants, equivalent):
    """Builds the workers, measures the unmutated suite, tries every mutant:
    {id(mutant): (verdict, detail)} and the seconds it took."""
    start = time.monotonic()
    base = build / "mutants"
    jobs = max(1, args.jobs)
    mode = mode_class(build, base, jobs)
    if hasattr(mode, "prepare"):
        mode.prepare(base, mutants, jobs)
    cov = mode.measure(base, jobs, not args.no_coverage)
    if isinstance(cov, str):
        sys.exit(f"mutants: a test fails without any mutant: {cov}")
    built = time.monotonic() - start
    print(f"{mode.prefix}: {len(mode.tests)} tests, workers built and the unmutated suite run in {built:.0f} s",
          flush=True)

    def tests_of(m):
        chosen = cov.tests_for(m)
        return [mode.tests[i] for i in sorted(mode.reach[m.file] if chosen is None else chosen)]

    # Each worker takes one file's mutants at a time, so a file is rebuilt
    # back to its original only once; the costliest chunks first.
    by_file = {}
    for m in mutants:
        by_file.setdefault(m.file, []).append(m)
    chunks = []
    for ms in by_file.values():
        half = (len(ms) + jobs - 1) // jobs
        chunks += [ms[k:k + half] for k in range(0, len(ms), half)]
    plan = {id(m): tests_of(m) for m in mutants}
    cost = {id(c): sum(0 if m.key() in equivalent and not args.check_equivalents
                       else 1 + min((t.seconds for t in plan[id(m)]), default=0) for m in c) for c in chunks}
    queue = sorted(chunks, key=lambda c: cost[id(c)])
    results = {}

    def work_on(w):
        while True:
            try:
                chunk = queue.pop()
            except IndexError:
                break
            for m in chunk:
                if m.key() in equivalent and not args.check_equivalents:
                    results[id(m)] = ("survived", "listed, not run")
                    continue
                results[id(m)] = mode.try_mutant(w, m, plan[id(m)])
                if results[id(m)][0] == "survived" and m.key() not in equivalent:
                    detail = results[id(m)][1]
                    print(f"SURVIVED {m.file}:{m.line}: {m.op}: {m.original}  =>  {m.mutated}"
                          + (f"  ({detail})" if detail else ""), flush=True)
                if len(results) % 50 == 0:
                    print(f"{mode.prefix}: {len(results)} of {len(mutants)} tried, "
                          f"{time.monotonic() - start:.0f} s", flush=True)
        w.restore()

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        list(pool.map(work_on, mode.workers))
    return results, time.monotonic() - start, jobs


def describe(verdict, detail):
    if detail is None:
        return verdict
    if isinstance(detail, str):
        return f"{verdict} ({detail})"
    if isinstance(detail, list):
        return f"{verdict} (by one of {detail[0].exe} {', '.join(t.name for t in detail)})"
    return f"{verdict} (by {detail.exe} {detail.name})"


def summarise(prefix, mutants, results, equivalent, elapsed, jobs, report):
    counts = {"killed": 0, "equivalent": 0, "did not build": 0, "survived": 0}
    shapes = {}
    for m in mutants:
        verdict, detail = results[id(m)]
        if verdict == "survived" and m.key() in equivalent:
            verdict, detail = "equivalent", equivalent[m.key()]
        counts[verdict] += 1
        shapes.setdefault(m.op, {}).setdefault(verdict, 0)
        shapes[m.op][verdict] += 1
        report.append(f"| {m.file}:{m.line} | {m.op} | `{m.mutated}` | {describe(verdict, detail)} |")
    by_shape = [f"{op} {sum(v.values())} ({', '.join(f'{n} {k}' for k, n in v.items())})" for op, v in shapes.items()]
    shape_prefix = prefix.replace("mutants", "mutants by shape", 1)
    print(f"{shape_prefix}: " + "; ".join(by_shape))
    scored = len(mutants) - counts["did not build"] - counts["equivalent"]
    score = 100.0 * counts["killed"] / scored if scored else 100.0
    print(f"{prefix}: {len(mutants)} planted, {counts['killed']} killed, {counts['equivalent']} equivalent, "
          f"{counts['did not build']} did not build, {counts['survived']} survived; "
          f"score {score:.1f}% in {elapsed:.0f} s on {jobs} workers", flush=True)
    return counts["survived"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build", help="native build with the tests")
    ap.add_argument("--mode", choices=("all", "plugin", "tools", "conform"), default="all",
                    help="all: tools and plugin; conform: the plug-in's mutants through vx40-conform")
    ap.add_argument("--lanes", type=int, default=8, help="conform: mutants graded at once")
    ap.add_argument("--sample", type=int, default=0, help="conform: this many mutants, drawn with --seed")
    ap.add_argument("--seed", type=int, default=1, help="conform: the draw's seed")
    ap.add_argument("--case", action="append", default=[], help="conform: this case alone (again for more)")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--only", default="", help="only mutants whose file or line contains this")
    ap.add_argument("--list", action="store_true", help="list the mutants and stop")
    ap.add_argument("--report", help="write the table of every mutant here")
    ap.add_argument("--check-equivalents", action="store_true",
                    help="run the mutants listed as equivalent too, and name those that are killed")
    ap.add_argument("--no-coverage", action="store_true",
                    help="run every test of the executables that reach the file")
    args = ap.parse_args()
    if not args.no_coverage and shutil.which("gcov") is None:
        print("mutants: no gcov: every test of the executables that reach a file is run", flush=True)
        args.no_coverage = True
    # A test stopped at its first failed assertion leaves no core file.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

    build = Path(args.build).resolve()
    if args.mode == "conform":
        if args.lanes < 1 or args.sample < 0:
            sys.exit(f"mutants: --lanes {args.lanes} --sample {args.sample}: lanes 1 or more, a sample 0 or more")
        import mutants_conform as conform
        ms = [m for f, functions in PLUGIN_SOURCES for m in plant.mutants_of(f, functions)]
        ms = [m for m in ms if args.only in m.file or args.only in m.original]
        if args.list:
            for m in conform.choose(ms, args.sample, args.seed):
                print(f"conform: {m.file}:{m.line}: {m.op}: {m.original}  =>  {m.mutated}")
            return 0
        return conform.run(args, build, ms, load_equivalents(), PluginLibrary())
    modes = [m for m in (ToolsMode, PluginMode) if args.mode in ("all", m.name)]
    planted = {}
    for mode in modes:
        ms = [m for f, functions in mode.sources for m in plant.mutants_of(f, functions)]
        planted[mode] = [m for m in ms if args.only in m.file or args.only in m.original]
    equivalent = load_equivalents()
    if args.list:
        for mode in modes:
            for m in planted[mode]:
                print(f"{mode.name}: {m.file}:{m.line}: {m.op}: {m.original}  =>  {m.mutated}")
            print(f"{mode.prefix}: {len(planted[mode])}")
        return 0

    runs = []
    for mode in modes:
        if planted[mode]:
            runs.append((mode, *run_mode(mode, args, build, planted[mode], equivalent)))
    tried = {}
    for mode, results, _, _ in runs:
        tried.update(results)
    keys = {m.key(): m for mode in modes for m in planted[mode]}
    unused = {k for k, m in keys.items() if k in equivalent and tried.get(id(m), ("survived",))[0] != "survived"}
    if not args.only:
        unused |= set(equivalent) - set(keys)
    for k in sorted(unused):
        print(f"note: listed as equivalent but not a surviving mutant: {k[0]}: {k[1]} => {k[2]}")
    report = ["| file:line | operator | mutant | verdict |", "|---|---|---|---|"]
    survived = 0
    # The plug-in's count is the last line, as the test command reads it.
    for mode, results, elapsed, jobs in runs:
        survived += summarise(mode.prefix, planted[mode], results, equivalent, elapsed, jobs, report)
    if args.report:
        Path(args.report).write_text("\n".join(report) + "\n", encoding="utf-8")
    return 1 if survived else 0


if __name__ == "__main__":
    sys.exit(main())
