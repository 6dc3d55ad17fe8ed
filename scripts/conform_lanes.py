"""vx40-conform's catalogue played at vx40-bench on a pseudo-terminal pair,
one run in a folder of its own, and the verdicts of many runs counted
(scripts/mutants.py --mode conform, scripts/conform_stability.py).

A run is vx40-conform --pty --line-rate (4800 baud, paced) with the bench on
the line it links; several runs go at once, each with its own pair and
folder, since both programs mostly wait on the line. A bench that ends
before the catalogue does (a crash, a refusal), or spins (SPIN_SECONDS of
CPU: it is killed), stops vx40-conform at once: the case it was in is then
an error, and what ended the bench is said.
"""

import concurrent.futures
import json
import os
import signal
import subprocess
import threading
import time
from collections import Counter
from dataclasses import dataclass, field

VERDICTS = ("pass", "fail", "inconclusive", "error", "not applicable")
# What a run of the bench as the test command runs it passes: the verdict a
# case's profile makes it (a bus case on one unit does not apply).
PASSING = ("pass", "not applicable")
# The bench's exit status when its line goes away: vx40-conform ending.
LINE_GONE = 4
LINK_SECONDS = 10  # for vx40-conform to make its pseudo-terminal
# A bench that mostly waits on the line takes about a second of CPU a run;
# one past this spins (a mutant's endless loop), and takes a core from the
# other runs: it is ended.
SPIN_SECONDS = 30
STOP_SECONDS = 10  # for a program told to stop


@dataclass
class Outcome:
    """One run: vx40-conform's exit status (None: killed at the time-out),
    its record's cases in the order played, how the bench ended when it
    ended first, the run's seconds and the end of what vx40-conform said."""
    status: object
    cases: list = field(default_factory=list)
    bench: object = None
    seconds: float = 0.0
    said: str = ""

    def verdicts(self):
        return {c["id"]: c["verdict"] for c in self.cases}


class Live:
    """The programs the runs have going, so a stopped script ends them all
    (each by its own id)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.procs = set()
        self.stopping = threading.Event()
        self.signal = signal.SIGINT  # what stopped the script

    def start(self, cmd, **kw):
        with self.lock:
            if self.stopping.is_set():
                raise KeyboardInterrupt
            p = subprocess.Popen(cmd, **kw)
            self.procs.add(p)
        return p

    def end(self, p, sig=signal.SIGTERM):
        """Asks p to stop, kills it after STOP_SECONDS; its exit status."""
        if p.poll() is None:
            p.send_signal(sig)
            try:
                p.wait(timeout=STOP_SECONDS)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        with self.lock:
            self.procs.discard(p)
        return p.returncode

    def stop_all(self):
        self.stopping.set()
        with self.lock:
            procs = list(self.procs)
        for p in procs:
            self.end(p)


LIVE = Live()


def in_lanes(fn, items, n):
    """fn over the items, n at once; a stop (KeyboardInterrupt) ends every
    program the runs have going before the lanes are waited for."""
    pool = concurrent.futures.ThreadPoolExecutor(max(1, n))
    try:
        return list(pool.map(fn, items))
    except KeyboardInterrupt:
        LIVE.stop_all()
        raise
    finally:
        pool.shutdown(wait=True)


def how_it_ended(status):
    """A Popen return code as words: "exit 1", "killed by SIGSEGV"."""
    if status is not None and status < 0:
        try:
            return "killed by " + signal.Signals(-status).name
        except ValueError:
            return "killed by signal %d" % -status
    return "exit %s" % status


def conform_command(build, folder, cases=(), wait=20):
    cmd = [os.path.join(build, "vx40-conform"), "--pty", "--link", os.path.join(folder, "line"),
           "--line-rate", "--captures", os.path.join(folder, "captures"), "--wait", str(wait),
           "--json", os.path.join(folder, "run.json"), "--quiet"]
    for case in cases:
        cmd += ["--case", case]
    return cmd


def bench_command(build, link):
    return [os.path.join(build, "vx40-bench"), "--port", link, "--rounds", "100000", "--quiet"]


def run_catalogue(build, folder, env, cases=(), timeout=1200):
    """The catalogue (or those cases) against the bench loaded as `env`
    says, in `folder` (made here): an Outcome."""
    os.makedirs(folder)
    started = time.monotonic()
    link = os.path.join(folder, "line")
    with open(os.path.join(folder, "conform.out"), "w") as out, \
            open(os.path.join(folder, "bench.out"), "w") as bench_out:
        conform = LIVE.start(conform_command(build, folder, cases), stdout=out, stderr=subprocess.STDOUT,
                             cwd=folder)
        bench = None
        try:
            deadline = time.monotonic() + LINK_SECONDS
            while not os.path.islink(link) and conform.poll() is None and time.monotonic() < deadline:
                time.sleep(0.025)
            if os.path.islink(link):
                bench = LIVE.start(bench_command(build, link), stdout=bench_out, stderr=subprocess.STDOUT,
                                   cwd=folder, env=env)
            ended_first = watch(conform, bench, started + timeout)
        finally:
            status = LIVE.end(conform)
            if bench is not None:
                LIVE.end(bench)
    outcome = Outcome(status, seconds=time.monotonic() - started, bench=ended_first)
    if ended_first is None and conform.returncode is not None and conform.returncode < 0:
        outcome.status = None
    outcome.said = open(os.path.join(folder, "conform.out"), errors="replace").read()[-2000:]
    try:
        with open(os.path.join(folder, "run.json")) as f:
            outcome.cases = json.load(f)["cases"]
    except (OSError, ValueError, KeyError):
        pass  # no record: the run said why (outcome.said)
    return outcome


def watch(conform, bench, deadline):
    """Waits for vx40-conform to end; stops it when the bench ends first
    (how the bench ended, returned) or at the deadline (killed). A bench
    whose line went away saw vx40-conform closing it, at its end."""
    while conform.poll() is None:
        if bench is not None and bench.poll() not in (None, LINE_GONE):
            ended = how_it_ended(bench.returncode)
            LIVE.end(conform)
            return ended
        if bench is not None and cpu_seconds(bench.pid) > SPIN_SECONDS:
            LIVE.end(bench, signal.SIGKILL)
            LIVE.end(conform)
            return "spun: more than %d s of CPU" % SPIN_SECONDS
        if time.monotonic() > deadline or LIVE.stopping.is_set():
            LIVE.end(conform, signal.SIGKILL)
            return None
        time.sleep(0.1)
    return None


def cpu_seconds(pid):
    """The CPU time a running process has taken; 0 once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def differences(reference, outcome):
    """The cases whose verdict is not the reference's: [(case, verdict,
    reason)]; a bench that ended first is one more, on the case it ended in
    (the record's last, or the first when none ended), and a run without a
    record is one."""
    got = [(c["id"], c["verdict"], c.get("reason", "")) for c in outcome.cases
           if reference.get(c["id"]) != c["verdict"]]
    if outcome.bench is not None:
        where = outcome.cases[-1]["id"] if outcome.cases else "before any case"
        got = [g for g in got if g[0] != where] + [(where, "bench", "the bench ended: " + outcome.bench)]
    elif not outcome.cases:
        why = "killed at the time-out" if outcome.status is None else how_it_ended(outcome.status)
        got.append(("no record", "error", "vx40-conform wrote no record: " + why))
    return got


def count_verdicts(runs):
    """{case: Counter of verdicts} over the runs, the cases in the order
    first played."""
    counts = {}
    for outcome in runs:
        for c in outcome.cases:
            counts.setdefault(c["id"], Counter())[c["verdict"]] += 1
    return counts


def unstable(counts, runs):
    """The cases not given one verdict in every run (a case missing from a
    run counts as a second verdict)."""
    return [case for case, seen in counts.items() if len(seen) > 1 or sum(seen.values()) != runs]


# Checks whose figure is a count, not a time.
COUNTS = ("repeats", "rounds_complete")


def nearest_edges(runs):
    """The time figures nearest their windows' edges over the runs: for the
    early edge (windows that do not begin at 0) and the late one, (how far
    inside, case, check, measured, window, run's index), or None."""
    early = late = None
    for n, outcome in enumerate(runs):
        for c in outcome.cases:
            for ch in c.get("checks", []):
                w, m = ch.get("window"), ch.get("measured")
                if ch["check"] in COUNTS or m is None or not isinstance(w, list) or len(w) != 2:
                    continue
                if w[0] > 0 and (early is None or m - w[0] < early[0]):
                    early = (m - w[0], c["id"], ch["check"], m, w, n)
                if late is None or w[1] - m < late[0]:
                    late = (w[1] - m, c["id"], ch["check"], m, w, n)
    return early, late


def verdict_table(counts, runs):
    """Markdown: a row a case, how many runs gave each verdict."""
    lines = ["| case | " + " | ".join(VERDICTS) + " | stable |", "|---|" + "---|" * (len(VERDICTS) + 1)]
    flagged = set(unstable(counts, runs))
    for case, seen in counts.items():
        lines.append("| %s | %s | %s |" % (case, " | ".join(str(seen.get(v, 0)) for v in VERDICTS),
                                           "no" if case in flagged else "yes"))
    return lines
