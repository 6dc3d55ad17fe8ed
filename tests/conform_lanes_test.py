#!/usr/bin/env python3
"""The logic of the catalogue's runs in lanes (scripts/conform_lanes.py) and
of the conform mode of the mutation run (scripts/mutants_conform.py): which
verdicts make a mutant caught, and by which cases; the verdicts of many runs
counted and the unstable cases named; the seeded draw; and one run's
handling of its two programs, with stand-ins for vx40-conform and
vx40-bench: a bench that crashes, is killed or spins stops the run and is
named on the case it ended in, a bench whose line went away is vx40-conform ending,
a run that never ends is killed at its time-out, and no program is left.

    tests/conform_lanes_test.py      exit 0 passed, 1 failed
"""

import os
import stat
import sys
import tempfile
from argparse import Namespace
from collections import Counter
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts"))
import conform_lanes as lanes  # noqa: E402
import mutants_conform as conform  # noqa: E402
import mutants_plant as plant  # noqa: E402

FAILURES = []


def check(ok, what):
    print(("ok:   " if ok else "FAIL: ") + what)
    if not ok:
        FAILURES.append(what)


def case(id, verdict, reason=""):
    return {"id": id, "verdict": verdict, "reason": reason, "seconds": 1.0}


REFERENCE = {"healthy": "pass", "lost-46": "pass", "unit-lost-from-bus": "not applicable"}
PASSING = [case("healthy", "pass"), case("lost-46", "pass"), case("unit-lost-from-bus", "not applicable")]

# (what, the run, the differences from the reference expected)
DIFFERENCES = [
    ("every verdict the reference's", lanes.Outcome(0, PASSING), []),
    ("a case failing", lanes.Outcome(1, [case("healthy", "pass"), case("lost-46", "fail", "2A41 came late"),
                                         case("unit-lost-from-bus", "not applicable")]),
     [("lost-46", "fail", "2A41 came late")]),
    ("an inconclusive case and a bus case that now applies",
     lanes.Outcome(3, [case("healthy", "inconclusive", "no clean rounds"), case("lost-46", "pass"),
                       case("unit-lost-from-bus", "pass")]),
     [("healthy", "inconclusive", "no clean rounds"), ("unit-lost-from-bus", "pass", "")]),
    ("a case the reference has not", lanes.Outcome(0, [case("echo", "pass")]), [("echo", "pass", "")]),
    ("the bench ending in the second case",
     lanes.Outcome(143, [case("healthy", "pass"), case("lost-46", "error", "stopped by a signal")],
                   bench="killed by SIGSEGV"),
     [("lost-46", "bench", "the bench ended: killed by SIGSEGV")]),
    ("the bench ending before any case ended", lanes.Outcome(143, [], bench="exit 1"),
     [("before any case", "bench", "the bench ended: exit 1")]),
    ("no record, vx40-conform refusing", lanes.Outcome(2, []),
     [("no record", "error", "vx40-conform wrote no record: exit 2")]),
    ("no record, killed at the time-out", lanes.Outcome(None, []),
     [("no record", "error", "vx40-conform wrote no record: killed at the time-out")]),
]


def differences():
    for what, outcome, expected in DIFFERENCES:
        got = lanes.differences(REFERENCE, outcome)
        check(got == expected, f"differences: {what}: {got}")


def counting():
    runs = [lanes.Outcome(0, PASSING), lanes.Outcome(0, PASSING),
            lanes.Outcome(1, [case("healthy", "pass"), case("lost-46", "fail"),
                              case("unit-lost-from-bus", "not applicable")]),
            lanes.Outcome(143, [case("healthy", "pass"), case("lost-46", "pass")])]
    counts = lanes.count_verdicts(runs)
    check(list(counts) == ["healthy", "lost-46", "unit-lost-from-bus"], f"the cases in the order played: {list(counts)}")
    check(counts["healthy"] == Counter({"pass": 4}) and counts["lost-46"] == Counter({"pass": 3, "fail": 1}),
          f"each verdict counted: {counts}")
    check(lanes.unstable(counts, 4) == ["lost-46", "unit-lost-from-bus"],
          f"unstable: two verdicts, and a case missing from a run: {lanes.unstable(counts, 4)}")
    table = lanes.verdict_table(counts, 4)
    rows = {
        "healthy": "| healthy | 4 | 0 | 0 | 0 | 0 | yes |",
        "lost-46": "| lost-46 | 3 | 1 | 0 | 0 | 0 | no |",
        "unit-lost-from-bus": "| unit-lost-from-bus | 0 | 0 | 0 | 0 | 3 | no |",
    }
    check(table[0] == "| case | pass | fail | inconclusive | error | not applicable | stable |"
          and table[2:] == list(rows.values()), "the table: " + " / ".join(table))
    check(lanes.unstable(lanes.count_verdicts(runs[:2]), 2) == [], "two like runs: every case stable")


def timed(id, *checks):
    return dict(case(id, "pass"), checks=[{"check": c, "measured": m, "window": w} for c, m, w in checks])


def edges():
    runs = [lanes.Outcome(0, [timed("lost-44", ("next_request", 2.95, [2.75, 3.7]), ("repeats", 1, [0, 1])),
                              timed("healthy", ("pacing", 0.0, [0.0, 0.7]), ("recovers", None, [0, 9.6]))]),
            lanes.Outcome(0, [timed("lost-44", ("next_request", 2.9, [2.75, 3.7])),
                              timed("silent-30s", ("polls_during", 3.3, [0.0, 3.7]))])]
    early, late = lanes.nearest_edges(runs)
    check(early is not None and early[1:] == ("lost-44", "next_request", 2.9, [2.75, 3.7], 1)
          and abs(early[0] - 0.15) < 1e-9,
          f"nearest the early edge: the earliest in a window not from 0: {early}")
    check(late is not None and late[1:] == ("silent-30s", "polls_during", 3.3, [0.0, 3.7], 1)
          and abs(late[0] - 0.4) < 1e-9, f"nearest the late edge, a count's window passed over: {late}")
    check(lanes.nearest_edges([lanes.Outcome(0, [case("healthy", "pass")])]) == (None, None), "no figures, no edges")


def draw():
    population = list(range(100))
    a, b, c = conform.choose(population, 10, 1), conform.choose(population, 10, 1), conform.choose(population, 10, 2)
    check(a == b and len(a) == 10 and a == sorted(a), f"the same seed draws the same ten, in order: {a}")
    check(a != c, f"another seed another draw: {c}")
    check(conform.choose(population, 0, 1) == population and conform.choose(population, 100, 1) == population
          and conform.choose(population, 500, 1) == population, "no sample, or one as large: every mutant")


def mutant(line):
    return plant.Mutant("vx40/vx40.cpp", line, "constant", "x = 1;", "x = 2;", "", 1)


def summary():
    drawn = [mutant(n) for n in range(1, 7)]
    results = {
        id(drawn[0]): ("caught", [("healthy", "fail", "paced otherwise"), ("lost-46", "fail", "a | b")]),
        id(drawn[1]): ("caught", [("lost-46", "bench", "the bench ended: killed by SIGSEGV")]),
        id(drawn[2]): ("not caught", None),
        id(drawn[3]): ("did not build", "built alone"),
        id(drawn[5]): ("unsteady", [("echo", "fail", "late")]),
    }
    args = Namespace(seed=3, lanes=2)
    lines = conform.summarise(drawn, results, 12.0, args)
    text = "\n".join(lines)
    check("6 drawn (seed 3), 2 caught, 1 not caught, 1 caught once and not again, 1 did not build, 0 equivalent, "
          "1 not tried; caught 50.0%" in lines[2], "the counts: " + lines[2])
    check("| vx40/vx40.cpp | 2 | 1 | 1 | 1 | 0 | 1 |" in lines, "the counts of each file: " + text)
    check("| lost-46 | 2 | 1 |" in lines and "| healthy | 1 | 0 |" in lines and "| echo |" not in text,
          "each case's catches, and those it alone made; a catch not made again is none: " + text)
    check("caught by healthy (fail: paced otherwise); lost-46 (fail: a / b)" in text
          and "caught once, not again, by echo (fail: late)" in text,
          "a caught mutant's cases, a table's bar kept out of its reason")
    check(text.count("| vx40/vx40.cpp:") == 6 and "| not tried |" in text, "a row for every mutant drawn")


ORDER = {"healthy": "pass", "lost-41": "pass", "lost-46": "pass", "echo": "pass", "silent-30s": "pass"}
# (what, the differences, the cases played again)
AGAIN = [
    ("one case: the catalogue up to it", [("lost-46", "fail", "")], ["healthy", "lost-41", "lost-46"]),
    ("the first case", [("healthy", "inconclusive", "")], ["healthy"]),
    ("three cases", [("echo", "fail", ""), ("lost-41", "fail", ""), ("lost-41", "inconclusive", "")],
     ["healthy", "lost-41", "lost-46", "echo"]),
    ("four cases: no confirming", [(c, "fail", "") for c in ("healthy", "lost-41", "lost-46", "echo")], None),
    ("the bench ended", [("lost-41", "bench", "the bench ended: exit 1")], None),
    ("no record", [("no record", "error", "")], None),
]


def confirming():
    for what, diffs, expected in AGAIN:
        got = conform.again_cases(ORDER, diffs)
        check(got == expected, f"played again: {what}: {got}")


def stand_ins(folder):
    """vx40-conform and vx40-bench as small scripts: the first makes its
    link, plays its cases (FAKE_CASE_SECONDS each; forever with "hang") and
    writes its record, the case it is in an error when stopped; the second
    waits, or ends or spins as FAKE_BENCH says."""
    conform_text = f"""#!{sys.executable}
import json, os, signal, sys, time
a = sys.argv
link, record = a[a.index("--link") + 1], a[a.index("--json") + 1]
done, cases = [], ["healthy", "lost-46"]
def write(extra=()):
    json.dump({{"cases": done + list(extra)}}, open(record, "w"))
def term(*_):
    write([{{"id": cases[len(done)], "verdict": "error", "reason": "stopped by a signal", "seconds": 0}}])
    sys.exit(143)
signal.signal(signal.SIGTERM, term)
os.symlink(os.devnull, link)
if os.environ["FAKE_CONFORM"] == "hang":
    time.sleep(3600)
for c in cases:
    time.sleep(float(os.environ["FAKE_CASE_SECONDS"]))
    done.append({{"id": c, "verdict": "pass", "reason": "", "seconds": 1}})
write()
"""
    bench_text = f"""#!{sys.executable}
import os, resource, signal, sys, time
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
how = os.environ["FAKE_BENCH"]
if how == "crash":
    sys.exit(1)
if how == "segv":
    os.kill(os.getpid(), signal.SIGSEGV)
if how == "line-gone":
    sys.exit(4)
while how == "spin":
    pass
time.sleep(3600)
"""
    for name, text in (("vx40-conform", conform_text), ("vx40-bench", bench_text)):
        path = folder / name
        path.write_text(text)
        path.chmod(path.stat().st_mode | stat.S_IXUSR)


# (bench, conform, its case's seconds, time-out: the status, how the bench ended, the record's verdicts)
RUNS = [
    ("stay", "plays", "0.2", 60, 0, None, {"healthy": "pass", "lost-46": "pass"}),
    ("line-gone", "plays", "0.5", 60, 0, None, {"healthy": "pass", "lost-46": "pass"}),
    ("crash", "plays", "60", 60, 143, "exit 1", {"healthy": "error"}),
    ("segv", "plays", "60", 60, 143, "killed by SIGSEGV", {"healthy": "error"}),
    ("spin", "plays", "60", 60, 143, "spun: more than 1 s of CPU", {"healthy": "error"}),
    ("stay", "hang", "0", 2, None, None, {}),
]


def one_run():
    lanes.SPIN_SECONDS = 1
    with tempfile.TemporaryDirectory(dir=os.environ.get("TEST_TMPDIR")) as tmp:
        tmp = Path(tmp)
        stand_ins(tmp)
        for n, (bench, how, seconds, timeout, status, ended, verdicts) in enumerate(RUNS):
            os.environ.update(FAKE_CONFORM=how, FAKE_CASE_SECONDS=seconds)
            env = dict(os.environ, FAKE_BENCH=bench)
            o = lanes.run_catalogue(str(tmp), str(tmp / f"run-{n}"), env, timeout=timeout)
            what = f"a run, the bench {bench}, vx40-conform {how}"
            check(o.status == status and o.bench == ended and o.verdicts() == verdicts,
                  f"{what}: exit {o.status}, the bench {o.bench}, {o.verdicts()}")
            check(not lanes.LIVE.procs, f"{what}: no program left")
            if ended:
                check(o.seconds < 30, f"{what}: stopped when the bench ended ({o.seconds:.1f} s)")


def main():
    differences()
    counting()
    edges()
    draw()
    summary()
    confirming()
    one_run()
    print(f"conform lanes: {len(FAILURES)} failed")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
