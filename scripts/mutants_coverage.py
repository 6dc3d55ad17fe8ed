"""Which tests reach which lines (scripts/mutants.py): each test of the
unmutated tree run alone against a build made with --coverage, its counts
written under a folder of its own (GCOV_PREFIX), read back with gcov.

The same run is the unmutated suite's: every test must pass, and its time
orders the tests a mutant runs, fastest first.
"""

import concurrent.futures
import json
import os
import shutil
import subprocess
import threading
import time
from pathlib import Path

import mutants_work as work


class Coverage:
    def __init__(self, tests):
        self.tests = tests  # [work.Test]
        self.hits = {}  # source -> {line: {test index}}
        self.code = {}  # source -> {lines that hold code}
        self.functions = {}  # source -> [(first line, last line)]
        self.failed = None  # the command of a test that failed unmutated

    def measure(self, exe_dir, env, root, src_root, wanted, jobs):
        """Runs every test alone; `wanted(gcda path)` picks the objects
        whose counts are read, `src_root` is where their sources are."""
        shutil.rmtree(root, ignore_errors=True)
        slots = threading.local()
        counter = iter(range(jobs))
        lock = threading.Lock()

        def one(i):
            if not hasattr(slots, "tmp"):
                with lock:
                    slots.tmp = root / f"tmp{next(counter)}"
                slots.tmp.mkdir(parents=True, exist_ok=True)
            t = self.tests[i]
            prefix = root / str(i)
            e = dict(env, GCOV_PREFIX=str(prefix), GCOV_PREFIX_STRIP="0", TEST_TMPDIR=str(slots.tmp) + "/",
                     GCOV_ERROR_FILE=str(root / f"gcov-errors-{i}"))
            cmd = [str(exe_dir / t.exe), "--gtest_filter=" + t.name, "--gtest_brief=1"]
            start = time.monotonic()
            verdict = work.run_group(cmd, e, 900)
            t.seconds = time.monotonic() - start
            if verdict != "passed":
                self.failed = " ".join(cmd)
                return None
            counts = gcov(prefix, wanted)
            shutil.rmtree(prefix, ignore_errors=True)
            return counts

        # The longest first, as far as names tell: whole executables' runs
        # are not known yet, so those of the slowest executables lead.
        order = sorted(range(len(self.tests)), key=lambda i: self.tests[i].exe != "vx40_ups_tests")
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            results = dict(zip(order, pool.map(one, order)))
        if self.failed:
            return False
        src = str(src_root) + "/"
        for i, files in results.items():
            for path, (lines, functions) in files.items():
                if not path.startswith(src):
                    continue
                rel = path[len(src):]
                hits = self.hits.setdefault(rel, {})
                code = self.code.setdefault(rel, set())
                for line, count in lines:
                    code.add(line)
                    if count:
                        hits.setdefault(line, set()).add(i)
                self.functions.setdefault(rel, set()).update(functions)
        return True

    def tests_for(self, m):
        """The tests that run the mutant's lines; None when nothing is known
        of its file (then every test that reaches the file is run)."""
        code = self.code.get(m.file)
        if not code:
            return None
        first, last = m.lines
        lines = [n for n in range(first, last + 1) if n in code]
        if not lines:
            # A line with no code of its own (a brace, a declaration, a row
            # of a table): the function around it, else the whole file.
            around = [(a, b) for a, b in self.functions.get(m.file, ()) if a <= first <= b]
            if around:
                a, b = min(around, key=lambda r: r[1] - r[0])
                lines = [n for n in code if a <= n <= b]
        if not lines:
            lines = code
        hits = self.hits.get(m.file, {})
        return set().union(*(hits.get(n, set()) for n in lines))


def gcov(prefix, wanted):
    """{source path: ([(line, count)], {(first, last) of each function})}
    from the counts under `prefix`."""
    files = [p for p in Path(prefix).rglob("*.gcda") if wanted(p)]
    if not files:
        return {}
    for p in files:
        # The notes beside the counts, as gcov looks for them.
        note = Path("/" + str(p.relative_to(prefix))).with_suffix(".gcno")
        link = p.with_suffix(".gcno")
        if not link.exists():
            os.symlink(note, link)
    out = subprocess.run(["gcov", "--json-format", "--stdout", *map(str, files)], cwd=prefix,
                         capture_output=True, text=True).stdout
    result = {}
    for text in out.splitlines():
        for f in json.loads(text).get("files", []):
            lines, functions = result.setdefault(f["file"], ([], set()))
            lines.extend((x["line_number"], x["count"]) for x in f["lines"])
            functions.update((x["start_line"], x["end_line"]) for x in f["functions"])
    return result
