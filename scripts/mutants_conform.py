"""The plug-in's mutants driven through vx40-conform's catalogue
(scripts/mutants.py --mode conform): a measurement of what the line shows of
a fault in the plug-in, not a test.

Each mutant of the plug-in's sources (those of --mode plugin) is loaded into
vx40-bench, which vx40-conform grades against its default catalogue (or the
cases --case names) on a pseudo-terminal pair at 4800 baud, paced
(scripts/conform_lanes.py), several mutants at once, each in a lane of its
own. The mutants inside function bodies are built into one vx40.so
(scripts/mutants_schemata.py) and chosen by VX40_MUTANT in the bench's
environment; the rest, and those that a plain build may refuse, are built
alone, each into a library of its own, before any lane starts, so that no
build competes with the line. The unmutated library is graded first, in
every lane at once: each case must pass (or not apply), else the run stops.
A mutant is caught when a case's verdict is not the unmutated one's, or the
bench ends before the catalogue does. --sample N draws N of the mutants
with --seed; mutants listed as equivalent are not run.
"""

import concurrent.futures
import hashlib
import os
import random
import shutil
import signal
import sys
import time

import conform_lanes as lanes
import mutants_schemata as schemata
from mutants_plant import ROOT

PREFIX = "mutants (conform)"
# A catch by this many cases or fewer, none of them the bench ending, is
# played again: a verdict that a busy machine moved once is no catch.
CONFIRM_AT_MOST = 3
JUDGED = ("caught", "not caught", "unsteady")


def choose(mutants, n, seed):
    """n of the mutants drawn with `seed`, in their order; all of them when n
    is 0 or not fewer than there are."""
    if n <= 0 or n >= len(mutants):
        return list(mutants)
    picked = set(random.Random(seed).sample(range(len(mutants)), n))
    return [m for i, m in enumerate(mutants) if i in picked]


def caught_by(diffs):
    """The cases a verdict names, each once, in order."""
    return list(dict.fromkeys(case for case, _, _ in diffs))


def describe(verdict, detail):
    if verdict in ("caught", "unsteady"):
        return ("caught by " if verdict == "caught" else "caught once, not again, by ") + "; ".join(f"{case} ({v}: {reason[:160]})".replace("|", "/")
                                        for case, v, reason in detail)
    return verdict + (f" ({detail})" if detail else "")


def kept_names(lib, folder, mutants):
    """{id(m): where its library built alone is kept, less the suffix}: a
    name made of every source of the plug-in and the mutant, so that a
    later run of the same tree takes it as built."""
    folder.mkdir(parents=True, exist_ok=True)
    tree = hashlib.sha256()
    for f, _ in lib.sources:
        tree.update((ROOT / f).read_bytes())
    return {id(m): folder / hashlib.sha256(tree.digest() + f"{m.file}\0{m.text}".encode()).hexdigest()[:24]
            for m in mutants}


def build_libraries(lib, base, mutants, jobs):
    """Each mutant's library and its number there (None: built alone), or
    why it did not build: ({id(m): (path, number)}, {id(m): reason}) and the
    copies' library."""
    tree = lib.build_copies(base, mutants, jobs)
    copies = tree.build / "vx40.so"
    ready, unbuilt, alone = {}, {}, []
    for m in mutants:
        i = lib.ids[id(m)]
        if i in lib.refused:
            unbuilt[id(m)] = "its branch of the file's copy"
        elif i in lib.in_copy and i not in lib.suspect:
            ready[id(m)] = (copies, i)
        else:
            alone.append(m)
    kept = kept_names(lib, base / "alone", alone)
    queue = []
    for m in alone:
        if kept[id(m)].with_suffix(".so").exists():
            ready[id(m)] = (kept[id(m)].with_suffix(".so"), None)
        elif kept[id(m)].with_suffix(".refused").exists():
            unbuilt[id(m)] = "built alone"
        else:
            queue.append(m)
    workers = [lib.worker(base / f"w{k}") for k in range(max(1, min(jobs, len(queue))))] if queue else []
    with concurrent.futures.ThreadPoolExecutor(max(1, len(workers))) as pool:
        list(pool.map(lambda w: w[0].configure(w[1], ["vx40"]), workers))
    built = list(queue)
    # Each worker takes one file's mutants in turn: a file is put back once.
    queue.sort(key=lambda m: m.file, reverse=True)

    def build_on(w):
        while queue:
            m = queue.pop()
            w.plant(m)
            if not w.ninja(["vx40"]):
                kept[id(m)].with_suffix(".refused").touch()
                unbuilt[id(m)] = "built alone"
                continue
            path = kept[id(m)].with_suffix(".so")
            shutil.copyfile(w.build / "vx40.so", path.with_suffix(".part"))
            path.with_suffix(".part").rename(path)
            ready[id(m)] = (path, None)
        w.restore()
        w.ninja(["vx40"])

    with concurrent.futures.ThreadPoolExecutor(max(1, len(workers))) as pool:
        list(pool.map(build_on, [w for w, _ in workers]))
    print(f"{PREFIX}: {len(alone)} built alone ({len(alone) - len(built)} of them by a run before), "
          f"{len(unbuilt)} did not build", flush=True)
    return ready, unbuilt, copies


def lane_env(library, number=None, mark=None):
    """The bench's environment: the library, and the mutant chosen in it."""
    env = {k: v for k, v in os.environ.items() if k not in (schemata.ENV, schemata.FELL_OFF_ENV)}
    env["VX40_PLUGIN"] = str(library)
    if number is not None:
        env.update({schemata.ENV: str(number), schemata.FELL_OFF_ENV: str(mark)})
    return env


def unmutated(build, runs, copies, cases, n):
    """The unmutated library graded in n lanes at once: the verdicts of
    each case, the same in every lane and each passing; else the run stops."""
    outcomes = lanes.in_lanes(lambda k: lanes.run_catalogue(str(build), str(runs / f"unmutated-{k}"),
                                                            lane_env(copies), cases), range(n), n)
    reference = outcomes[0].verdicts()
    for k, o in enumerate(outcomes):
        bad = [(c["id"], c["verdict"], c["reason"]) for c in o.cases if c["verdict"] not in lanes.PASSING]
        bad += lanes.differences(reference, o)
        if bad or not o.cases:
            said = "; ".join(f"{case}: {v} ({reason})" for case, v, reason in bad) or o.said[-500:]
            sys.exit(f"{PREFIX}: the unmutated plug-in does not pass the catalogue (lane {k}, "
                     f"{runs / f'unmutated-{k}'}): {said}")
    print(f"{PREFIX}: the unmutated plug-in passes {len(reference)} cases in {n} lanes at once, "
          f"{max(o.seconds for o in outcomes):.0f} s", flush=True)
    return reference


def again_cases(reference, diffs):
    """The cases a run that confirms a catch plays: the reference's, from
    the first to the last case that caught the mutant (those before it
    played as before them); None when the catch needs no confirming (more
    than CONFIRM_AT_MOST cases, or the bench ended, or no record)."""
    cases = caught_by(diffs)
    if len(cases) > CONFIRM_AT_MOST or any(v == "bench" or c not in reference for c, v, _ in diffs):
        return None
    order = list(reference)
    return order[:max(order.index(c) for c in cases) + 1]


def grade(build, runs, reference, m, number, where, cases):
    """One mutant through the catalogue: (verdict, detail). A catch by a
    few cases is played again: "unsteady" when it is not caught again."""
    library, chosen = where
    mark = runs / f"{number}.fell-off"

    def play(name, cases):
        outcome = lanes.run_catalogue(str(build), str(runs / name), lane_env(library, chosen, mark), cases)
        shutil.rmtree(runs / name / "captures", ignore_errors=True)
        return lanes.differences(reference, outcome)

    diffs = play(str(number), cases)
    if mark.exists():
        return "did not build", "it runs off the end of a function that returns a value"
    replay = again_cases(reference, diffs) if diffs else None
    if replay is None:
        return ("caught", diffs) if diffs else ("not caught", None)
    again = play(f"{number}-again", replay)
    held = [d for d in diffs if d[0] in caught_by(again)]
    return ("caught", held or again) if again else ("unsteady", diffs)


def run(args, build, planted, equivalent, library):
    """The mode: scripts/mutants.py's options, the plug-in's mutants, those
    listed as equivalent, and PluginLibrary. Exit status 0 when every
    mutant drawn was tried, 130 or 143 when stopped by SIGINT or SIGTERM
    (the report then holds the mutants tried so far)."""
    start = time.monotonic()
    for program in ("vx40-conform", "vx40-bench"):
        if not (build / program).exists():
            sys.exit(f"{PREFIX}: {build / program} is missing: build the tools in {build} first")
    if not planted:
        sys.exit(f"{PREFIX}: no mutant of the plug-in's sources holds --only {args.only!r}")
    try:
        report = open(args.report, "w", encoding="utf-8") if args.report else None
    except OSError as e:
        sys.exit(f"{PREFIX}: --report {args.report}: {e.strerror}")
    drawn = choose(planted, args.sample, args.seed)
    listed = [m for m in drawn if m.key() in equivalent]
    tried = [m for m in drawn if m.key() not in equivalent]
    print(f"{PREFIX}: {len(planted)} planted, {len(drawn)} drawn (seed {args.seed}), {len(listed)} of them "
          f"listed as equivalent (not run)", flush=True)
    base = build / "mutants-conform"
    results = {id(m): ("equivalent", "listed, not run") for m in listed}
    signal.signal(signal.SIGTERM, stopped)
    try:
        ready, unbuilt, copies = build_libraries(library, base, tried, max(1, args.jobs))
        results.update({k: ("did not build", why) for k, why in unbuilt.items()})
        runs = base / "runs"
        shutil.rmtree(runs, ignore_errors=True)
        runs.mkdir()
        print(f"{PREFIX}: built in {time.monotonic() - start:.0f} s", flush=True)
        reference = unmutated(build, runs, copies, args.case, args.lanes)
        todo = [m for m in tried if id(m) in ready]

        def lane(_):
            while not lanes.LIVE.stopping.is_set():
                try:
                    m = todo.pop(0)
                except IndexError:
                    return
                result = grade(build, runs, reference, m, library.ids[id(m)], ready[id(m)], args.case)
                if lanes.LIVE.stopping.is_set():
                    return  # stopped in its run: not judged
                results[id(m)] = verdict, detail = result
                by = f" by {', '.join(caught_by(detail))}" if verdict in ("caught", "unsteady") else ""
                # One write a line: the lanes' lines never run into each other.
                sys.stdout.write(f"{verdict}{by}: {m.file}:{m.line}: {m.op}: {m.original}  =>  {m.mutated}  "
                                 f"({sum(r[0] in JUDGED for r in results.values())} of {len(ready)}, "
                                 f"{time.monotonic() - start:.0f} s)\n")
                sys.stdout.flush()

        lanes.in_lanes(lane, range(args.lanes), args.lanes)
        status = 0
    except KeyboardInterrupt:
        print(f"{PREFIX}: stopped; the report holds the mutants tried so far", flush=True)
        status = 128 + lanes.LIVE.signal
    summary = summarise(drawn, results, time.monotonic() - start, args)
    if report is not None:
        report.write("\n".join(summary) + "\n")
        report.close()
    return status


def stopped(signum, frame):
    lanes.LIVE.signal = signum
    raise KeyboardInterrupt


def summarise(drawn, results, elapsed, args):
    """Prints the counts; the report's lines."""
    counts = dict.fromkeys(("caught", "not caught", "unsteady", "did not build", "equivalent", "not tried"), 0)
    by_case, alone, by_file = {}, {}, {}
    rows = ["| file:line | operator | mutant | verdict |", "|---|---|---|---|"]
    for m in drawn:
        verdict, detail = results.get(id(m), ("not tried", None))
        counts[verdict] += 1
        by_file.setdefault(m.file, dict.fromkeys(counts, 0))[verdict] += 1
        if verdict == "caught":
            cases = caught_by(detail)
            for case in cases:
                by_case[case] = by_case.get(case, 0) + 1
            if len(cases) == 1:
                alone[cases[0]] = alone.get(cases[0], 0) + 1
        rows.append(f"| {m.file}:{m.line} | {m.op} | `{m.mutated[:120]}` | {describe(verdict, detail)} |")
    judged = counts["caught"] + counts["not caught"] + counts["unsteady"]
    share = 100.0 * counts["caught"] / judged if judged else 0.0
    line = (f"{len(drawn)} drawn (seed {args.seed}), {counts['caught']} caught, {counts['not caught']} not caught, "
            f"{counts['unsteady']} caught once and not again, "
            f"{counts['did not build']} did not build, {counts['equivalent']} equivalent"
            + (f", {counts['not tried']} not tried" if counts["not tried"] else "")
            + f"; caught {share:.1f}% in {elapsed:.0f} s on {args.lanes} lanes")
    cases = "; ".join(f"{c} {n} ({alone.get(c, 0)} alone)" for c, n in sorted(by_case.items(), key=lambda x: -x[1]))
    print(f"{PREFIX} by case: {cases}")
    print(f"{PREFIX}: {line}", flush=True)
    head = ["# The plug-in's mutants through vx40-conform's catalogue", "",
            f"`scripts/mutants.py {' '.join(sys.argv[1:])}`: {line}.", "",
            "| case | mutants caught | caught by it alone |", "|---|---|---|"]
    head += [f"| {c} | {n} | {alone.get(c, 0)} |" for c, n in sorted(by_case.items(), key=lambda x: -x[1])]
    names = [k.replace("unsteady", "caught once, not again") for k in counts]
    head += ["", "| file | " + " | ".join(names) + " |", "|---|" + "---|" * len(counts)]
    head += [f"| {f} | " + " | ".join(str(n) for n in c.values()) + " |" for f, c in by_file.items()]
    return head + [""] + rows
