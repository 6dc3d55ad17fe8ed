#!/usr/bin/env python3
"""Each case of vx40-conform's default catalogue played at vx40-bench again
and again with every core kept busy, counting how many runs gave each
verdict: a verdict that moves with the machine's load is found here.

    scripts/conform_stability.py BUILD [--runs N] [--lanes N] [--case ID]... [--keep DIR]
    scripts/conform_stability.py BUILD --from DIR

One busy loop a core runs at normal priority for the whole time, as
scripts/under-load.sh does, started here and always stopped here (at the
end, on an error, on SIGINT or SIGTERM). --lanes runs of the catalogue go at
once, each on its own pseudo-terminal pair in a folder of its own
(scripts/conform_lanes.py: vx40-conform --pty --line-rate, the bench with
--rounds 100000 --quiet), until --runs runs are done (default 20, 4 lanes).
It prints a table, a row a case: how many runs gave each verdict, and the
longest time the case took; then each run's verdict and reason for every
case not given one verdict in every run, and the time figures that came
nearest their windows' edges (early and late). Each run's folder (its record,
what the two programs said) is kept under --keep, or in a scratch folder
left for a look when a case was not stable. The last line counts the cases
that were not stable. --from DIR reports on the runs a --keep kept there,
running nothing.

Exit status: 0 every case stable, 1 one was not (or a run wrote no record),
2 bad usage, 130 or 143 stopped by SIGINT or SIGTERM.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
import conform_lanes as lanes  # noqa: E402


class BusyLoops:
    """One busy loop a core, each stopped by its own id when left."""

    def __enter__(self):
        self.procs = []
        for _ in range(os.cpu_count() or 1):
            self.procs.append(subprocess.Popen([sys.executable, "-c", "while True: pass"]))
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
            p.wait()
        return False


def stopped(signum, frame):
    lanes.LIVE.signal = signum
    raise KeyboardInterrupt


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build", help="a native build with vx40-conform and vx40-bench")
    ap.add_argument("--runs", type=int, default=20, help="runs of the catalogue (default 20)")
    ap.add_argument("--lanes", type=int, default=4, help="runs at once (default 4)")
    ap.add_argument("--case", action="append", default=[], help="this case alone (again for more)")
    ap.add_argument("--keep", help="a new folder for each run's folder (default: a scratch folder)")
    ap.add_argument("--from", dest="kept", help="no run: the table of the runs kept in this folder by --keep")
    args = ap.parse_args()
    if args.kept:
        return report_kept(args.kept)
    build = os.path.abspath(args.build)
    missing = [p for p in ("vx40-conform", "vx40-bench") if not os.path.isfile(os.path.join(build, p))]
    if missing:
        print(f"conform_stability: {build}: no {' nor '.join(missing)}: build the tools there first",
              file=sys.stderr)
        return 2
    if args.runs < 1 or args.lanes < 1:
        print(f"conform_stability: --runs {args.runs} --lanes {args.lanes}: 1 or more each", file=sys.stderr)
        return 2
    if args.keep:
        try:
            os.makedirs(args.keep)
        except OSError as e:
            print(f"conform_stability: --keep {args.keep}: {e.strerror}", file=sys.stderr)
            return 2
        folder = os.path.abspath(args.keep)
    else:
        folder = tempfile.mkdtemp(prefix="vx40-stability.", dir=os.environ.get("TEST_TMPDIR"))
    signal.signal(signal.SIGTERM, stopped)
    env = dict(os.environ)
    started = time.monotonic()
    try:
        with BusyLoops() as busy:
            print(f"conform_stability: {args.runs} runs, {args.lanes} at once, beside {len(busy.procs)} busy "
                  f"loops; runs in {folder}", flush=True)
            runs = lanes.in_lanes(lambda n: lanes.run_catalogue(build, os.path.join(folder, f"run-{n:02d}"), env,
                                                                args.case), range(args.runs), args.lanes)
    except KeyboardInterrupt:
        print(f"conform_stability: stopped; the runs so far are in {folder}", flush=True)
        return 128 + lanes.LIVE.signal
    flagged = report(runs, time.monotonic() - started)
    if flagged or args.keep:
        print(f"conform_stability: the runs are in {folder}")
    else:
        shutil.rmtree(folder, ignore_errors=True)
    return 1 if flagged else 0


def report_kept(folder):
    """The report of the runs --keep kept in `folder`, read back."""
    runs = []
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        try:
            with open(os.path.join(folder, name, "run.json")) as f:
                runs.append(lanes.Outcome(0, json.load(f)["cases"]))
        except (OSError, ValueError, KeyError) as e:
            print(f"conform_stability: --from {folder}: {name}: no record read ({e})", file=sys.stderr)
            return 2
    if not runs:
        print(f"conform_stability: --from {folder}: no runs kept there", file=sys.stderr)
        return 2
    return 1 if report(runs, None) else 0


def report(runs, seconds):
    """Prints the table and the reasons of the cases not stable: how many."""
    counts = lanes.count_verdicts(runs)
    longest = {}
    for outcome in runs:
        for c in outcome.cases:
            longest[c["id"]] = max(longest.get(c["id"], 0.0), c["seconds"] or 0.0)
    table = lanes.verdict_table(counts, len(runs))
    print(table[0] + " longest |\n" + table[1] + "---|")
    for row, case in zip(table[2:], counts):
        print(f"{row} {longest[case]:.1f} s |")
    for edge, near in zip(("early", "late"), lanes.nearest_edges(runs)):
        if near is not None:
            print("nearest the %s edge: %.3f s inside (%s's %s, %.3f s in %.3f .. %.3f s, run %02d)"
                  % (edge, near[0], near[1], near[2], near[3], near[4][0], near[4][1], near[5]))
    flagged = lanes.unstable(counts, len(runs))
    for case in flagged:
        print(f"{case}:")
        for n, outcome in enumerate(runs):
            c = next((c for c in outcome.cases if c["id"] == case), None)
            print(f"  run {n:02d}: " + (f"{c['verdict']}: {c['reason']}" if c else "not in the record"))
    cut = {n: [d for d in lanes.differences({}, o) if d[1] == "bench" or d[0] == "no record"]
           for n, o in enumerate(runs)}
    cut = {n: d for n, d in cut.items() if d}
    for n, why in cut.items():
        print(f"run {n:02d}: " + "; ".join(f"{case}: {reason}" for case, _, reason in why))
    took = f" in {seconds:.0f} s" if seconds is not None else ""
    print(f"conform_stability: {len(runs)} runs of {len(counts)} cases{took}: "
          f"{len(flagged)} not stable" + (f" ({', '.join(flagged)})" if flagged else "")
          + (f"; {len(cut)} runs cut short" if cut else ""), flush=True)
    return bool(flagged or cut)


if __name__ == "__main__":
    sys.exit(main())
