#!/usr/bin/env python3
"""vx40-conform against hosts we know, on a pseudo-terminal: the bench,
its profile learnt from the line first, passes every case of the default
catalogue, and the profile learnt is the bench's own within its spread; the
bench polling a bus of three passes it too; the bench given other profiles
is learnt as they say; hosts wrong on purpose (the bench with a time-out,
retries, a round gap or what follows a lost or refused reply other than the
profile's, a small host of the tests' own that gives a silent unit up,
never asks again, or skips the other units of a bus after one's time-out)
fail exactly the cases they should, each with its reason. The JUnit file of
every run is read back by a JUnit reader (junitparser, Debian's
python3-junitparser) and held to the JSON record: every verdict as CI
servers take it, a part's runs having each verdict it should. The JSON
record's captures are held to their digests, and the captures replayed by
vx40-bench --replay and served by vx40-ups --replay.

A fault recorded through vx40-ups's tap is made into a case
(--case-from), the case run against the bench passes, and its capture
replays.

  conform_hosts.py BUILD [bench|bus|learn|wrong|usage|case|all]
"""

import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

try:
    import junitparser
except ImportError:
    sys.exit("conform_hosts: the JUnit reader is missing: python3-junitparser (scripts/deps.sh), "
             "for the python3 it belongs to")

HERE = os.path.dirname(os.path.abspath(__file__))
TINY_HOST = os.path.join(HERE, "tiny_host.py")
# The bench polling a bus of three, as docs/conformance.md gives it.
BUS_PROFILE = os.path.join(HERE, "..", "examples", "bus-of-three.json")
# The bench's recording of the demo: its 2A46 lost in round 4.
SESSION = os.path.join(HERE, "..", "examples", "session.jsonl")
# The bench as it runs by default, as vx40-conform's built-in profile says.
BENCH_PROFILE = json.load(open(os.path.join(HERE, "..", "conform", "default-profile.json")))
# The figures learnt as times (each within its spread's bounds) and as words.
TIMES = ["reply_timeout_ms", "round_gap_ms", "round_period_ms", "request_gap_ms"]
WORDS = ["retries", "after_lost", "after_refused", "units"]


class Run:
    """One vx40-conform run on a new pseudo-terminal with a host on it."""

    def __init__(self, build, scratch, name, conform_args, host, expect_status, report=True):
        self.dir = os.path.join(scratch, name)
        os.mkdir(self.dir)
        self.link = os.path.join(self.dir, "line")
        self.json = os.path.join(self.dir, "run.json")
        self.junit = os.path.join(self.dir, "run.xml")
        self.captures = os.path.join(self.dir, "captures")
        out = open(os.path.join(self.dir, "conform.out"), "w")
        reports = ["--json", self.json, "--junit", self.junit] if report else []
        cmd = [os.path.join(build, "vx40-conform"), "--pty", "--link", self.link, "--line-rate",
               "--captures", self.captures, "--wait", "20"] + reports + conform_args
        conform = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, cwd=self.dir)
        for _ in range(400):
            if os.path.islink(self.link) or conform.poll() is not None:
                break
            time.sleep(0.025)
        host_out = open(os.path.join(self.dir, "host.out"), "w")
        hosted = None
        if host is not None:
            hosted = subprocess.Popen([w.replace("LINE", self.link) for w in host],
                                      stdout=host_out, stderr=subprocess.STDOUT, cwd=self.dir)
        try:
            self.status = conform.wait(timeout=900)
        finally:
            if conform.poll() is None:
                conform.kill()
                conform.wait()
            if hosted is not None:
                hosted.send_signal(signal.SIGTERM)
                try:
                    hosted.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    hosted.kill()
                    hosted.wait()
        out.close()
        host_out.close()
        self.out = open(os.path.join(self.dir, "conform.out")).read()
        check(self.status == expect_status,
              "%s: exit %s, expected %s\n%s" % (name, self.status, expect_status, self.out))
        self.report = json.load(open(self.json)) if os.path.exists(self.json) else None

    def verdicts(self):
        return {c["id"]: c for c in self.report["cases"]}


FAILURES = []


def check(ok, what):
    if not ok:
        FAILURES.append(what)
        print("FAIL: " + what, flush=True)


def bench(build, *args):
    return [os.path.join(build, "vx40-bench"), "--port", "LINE", "--rounds", "100000",
            "--quiet"] + list(args)


def tiny(*args):
    return [sys.executable, TINY_HOST, "LINE"] + list(args)


# How each verdict is in JUnit, as its reader gives it: the result's kind
# and type (none for a pass).
JUNIT = {"pass": None, "fail": ("Failure", "fail"), "inconclusive": ("Failure", "inconclusive"),
         "error": ("Error", "error"), "not applicable": ("Skipped", None)}
JUNIT_SEEN = set()


def junit_agrees(path, report, name):
    """The JUnit file, as a JUnit reader reads it, says what the JSON record
    says: one suite, names unique, the case's unit's address as its classname,
    each verdict as CI servers take it, the counts the cases'."""
    xml = junitparser.JUnitXml.fromfile(path)
    suites = list(xml)
    check(isinstance(xml, junitparser.JUnitXml) and len(suites) == 1, name + ": one testsuite")
    cases = list(suites[0])
    names = [c.name for c in cases]
    by_id = {c["id"]: c for c in report["cases"]}
    check(len(names) == len(set(names)) and sorted(names) == sorted(by_id),
          "%s: testcase names unique, one a case: %s" % (name, names))
    counts = {"Failure": 0, "Error": 0, "Skipped": 0}
    for c in cases:
        verdict = by_id.get(c.name, {}).get("verdict")
        unit = by_id.get(c.name, {}).get("unit")
        check(c.classname == unit and unit in report["units"],
              "%s: %s's classname %s, its unit's address %s" % (name, c.name, c.classname, unit))
        got = [(type(r).__name__, r.type) for r in c.result]
        want = [JUNIT[verdict]] if JUNIT.get(verdict) else []
        check(got == want, "%s: %s is %s in JSON, %s in JUnit" % (name, c.name, verdict, got))
        for kind, _ in got:
            counts[kind] += 1
        JUNIT_SEEN.add(verdict)
    for whole in (xml, suites[0]):
        check((whole.tests, whole.failures, whole.errors, whole.skipped) ==
              (len(cases), counts["Failure"], counts["Error"], counts["Skipped"]),
              "%s: the counts are the cases': tests %s failures %s errors %s skipped %s"
              % (name, whole.tests, whole.failures, whole.errors, whole.skipped))


def expect_verdicts(run, name, expected):
    """Exactly these verdicts, each non-pass with its reason."""
    got = run.verdicts()
    check(sorted(got) == sorted(expected), "%s: cases %s" % (name, sorted(got)))
    for case, (verdict, reason) in expected.items():
        c = got.get(case, {})
        check(c.get("verdict") == verdict,
              "%s: %s is %s (%s), expected %s" % (name, case, c.get("verdict"), c.get("reason"),
                                                   verdict))
        check(reason in c.get("reason", ""),
              "%s: %s's reason \"%s\" lacks \"%s\"" % (name, case, c.get("reason"), reason))
        if verdict != "pass":
            check(any(ch["excerpt"] for ch in c["checks"] if ch["verdict"] != "pass")
                  or not c["checks"], "%s: %s's excerpt" % (name, case))
    junit_agrees(run.junit, run.report, name)


def captures_replay(build, run, name, served):
    """Each capture is its digest, replays at the plug-in with exit 0, and
    those in `served` are served to the bench with no departure."""
    for c in run.report["cases"]:
        cap = c["capture"]
        if cap is None:
            continue
        path = os.path.join(run.dir, cap["path"])
        check(hashlib.sha256(open(path, "rb").read()).hexdigest() == cap["sha256"],
              "%s: %s's digest" % (name, c["id"]))
        replay = subprocess.run([os.path.join(build, "vx40-bench"), "--replay", path, "--quiet"],
                                capture_output=True, text=True, timeout=60)
        check(replay.returncode == 0 and ("%d rounds" % c["rounds"]) in replay.stdout,
              "%s: %s replayed: exit %d, %s" % (name, c["id"], replay.returncode,
                                               replay.stdout[-300:]))
    for case in served:
        path = os.path.join(run.dir, run.verdicts()[case]["capture"]["path"])
        link = os.path.join(run.dir, case + ".served")
        ups = subprocess.Popen([os.path.join(build, "vx40-ups"), "--pty", "--link", link,
                                "--replay", path, "--quiet"], stdout=subprocess.PIPE, text=True)
        for _ in range(400):
            if os.path.islink(link):
                break
            time.sleep(0.025)
        rounds = str(run.verdicts()[case]["rounds"])
        host = subprocess.run([os.path.join(build, "vx40-bench"), "--port", link, "--rounds",
                               rounds, "--quiet"], capture_output=True, text=True, timeout=120)
        ups.send_signal(signal.SIGINT)
        said = ups.communicate(timeout=10)[0]
        check(host.returncode == 0 and " 0 departures" in said,
              "%s: %s served back: %s / %s" % (name, case, host.stdout[-200:], said[-200:]))


BUS_CASES = {"unit-lost-from-bus"}  # the default catalogue's cases that need a bus


def case_times(run):
    """A line a case: its verdict and its seconds, for the test's log."""
    return "\n".join("  %-26s %-15s %5.1f s" % (c["id"], c["verdict"], c["seconds"])
                     for c in run.report["cases"])


def learnt_agrees(name, learnt, declared):
    """The profile learnt says what the host's profile declares: each word
    equal; each time within the spread's bounds (the period of a host paced
    by its gap, and the gap of one paced by its period, equal: none)."""
    want = dict(BENCH_PROFILE, **declared)
    by = learnt["learnt"]["paced_by"]
    check(by == ("period" if want["round_period_ms"] > 0 else "gap"),
          "%s: paced by its %s, learnt by its %s" % (name, "period" if want["round_period_ms"] else "gap", by))
    for figure in WORDS:
        check(learnt[figure] == want[figure],
              "%s: %s learnt %s, the host's %s" % (name, figure, learnt[figure], want[figure]))
    for figure in TIMES:
        spread = learnt["spread"][figure]
        if figure == {"gap": "round_period_ms", "period": "round_gap_ms"}[by]:
            check(learnt[figure] == want[figure],
                  "%s: %s learnt %s, the host's %s" % (name, figure, learnt[figure], want[figure]))
            continue
        # The host's own figure within what the line showed of it (a busy
        # machine moves the samples, and with them the roundest value in
        # their range, by some milliseconds).
        check(spread["min"] <= want[figure] <= spread["max"],
              "%s: %s %s outside the spread learnt %s (learnt %s)" % (name, figure, want[figure],
                                                                    spread, learnt[figure]))


def learnt_table(name, learnt, declared, seconds):
    """A line a figure: the host's, the learnt, the spread."""
    want = dict(BENCH_PROFILE, **declared)
    lines = ["%s: learnt in %.1f s (%.1f s the run)" % (name, learnt["learnt"]["seconds"], seconds)]
    for figure in TIMES + WORDS:
        spread = learnt["spread"][figure]
        lines.append("  %-17s %-14s %-14s %s" % (figure, json.dumps(want[figure]),
                                                 json.dumps(learnt[figure]), json.dumps(spread)))
    return "\n".join(lines)


def bench_passes(build, scratch):
    name = "the bench, its profile learnt first"
    started = time.monotonic()
    # Learning waits for each thing as long as --wait says: a busy machine's turns.
    run = Run(build, scratch, "bench", ["--learn", "learnt.json", "--wait", "60"], bench(build), 0)
    seconds = time.monotonic() - started
    ids = [c["id"] for c in run.report["cases"]]
    expect_verdicts(run, name, {i: ("not applicable", "no bus") if i in BUS_CASES else ("pass", "")
                                for i in ids})
    check(len(ids) == 18, name + ": the default catalogue's cases, each run")
    check(run.report["catalogue"]["source"] == "built-in" and len(run.report["catalogue"]["sha256"]) == 64,
          name + ": the catalogue in the header")
    learnt = json.load(open(os.path.join(run.dir, "learnt.json")))
    learnt_agrees(name, learnt, {})
    judged = dict(run.report["profile"])
    check(judged.pop("source", None) == "learnt.json" and judged == learnt,
          name + ": the cases judged by the profile learnt")
    check(seconds < 300, "%s: %.0f s, more than 5 minutes" % (name, seconds))
    check(learnt["learnt"]["seconds"] < 90, "%s: learnt in %.0f s, more than 90" % (name, learnt["learnt"]["seconds"]))
    captures_replay(build, run, name, ["lost-46", "late-46"])
    print(learnt_table(name, learnt, {}, seconds), flush=True)
    print("%s: %d cases passed (%d not applicable) in %.0f s\n%s"
          % (name, len(ids) - len(BUS_CASES), len(BUS_CASES), seconds, case_times(run)), flush=True)


def bus_passes(build, scratch):
    """The bench polling a bus of three, the profile naming the three: every
    case passes, its stimulus on the first unit, the others answering
    plainly; each capture is the first unit's and replays."""
    name = "the bench polling a bus of three"
    started = time.monotonic()
    run = Run(build, scratch, "bus", ["--profile", BUS_PROFILE],
              bench(build, "--device", "01", "--device", "02", "--device", "03"), 0)
    seconds = time.monotonic() - started
    ids = [c["id"] for c in run.report["cases"]]
    expect_verdicts(run, name, {i: ("pass", "") for i in ids})
    check(len(ids) == 18 and BUS_CASES <= set(ids), name + ": the default catalogue's cases")
    check(run.report["units"] == ["01", "02", "03"], name + ": the units in the record")
    check(seconds < 480, "%s: %.0f s, more than 8 minutes" % (name, seconds))
    captures_replay(build, run, name, [])
    print("%s: %d cases passed in %.0f s\n%s" % (name, len(ids), seconds, case_times(run)),
          flush=True)


def write_profile(scratch, name, members):
    path = os.path.join(scratch, name + ".json")
    with open(path, "w") as f:
        json.dump(dict({"profile": 1, "name": name}, **members), f)
    return path


# The bench given profiles of other hosts: each learnt as it says.
LEARNT = [
    ("timeout-1000-retry-next", {"reply_timeout_ms": 1000, "retries": 1, "after_lost": "next_request"}),
    ("period-3000", {"round_gap_ms": 0, "round_period_ms": 3000, "after_refused": "as_lost",
                     "request_gap_ms": 200}),
]


def learn_profiles(build, scratch):
    for name, members in LEARNT:
        started = time.monotonic()
        profile = write_profile(scratch, name, members)
        run = Run(build, scratch, "learn-" + name,
                  ["--learn", "learnt.json", "--learn-only", "--wait", "60"],
                  bench(build, "--profile", profile), 0, report=False)
        seconds = time.monotonic() - started
        learnt = json.load(open(os.path.join(run.dir, "learnt.json")))
        learnt_agrees("the bench with " + name, learnt, members)
        check(learnt["learnt"]["seconds"] < 90, "%s: learnt in %.0f s" % (name, learnt["learnt"]["seconds"]))
        print(learnt_table("the bench with " + name, learnt, members, seconds), flush=True)


def wrong_hosts(build, scratch):
    retry = write_profile(scratch, "retry-once", {"reply_timeout_ms": 2000, "retries": 1,
                                                  "round_gap_ms": 1000})
    retry_twice = write_profile(scratch, "retry-twice", {"retries": 2})
    paced = write_profile(scratch, "paced", {"reply_timeout_ms": 1000, "retries": 1,
                                             "after_lost": "next_request", "request_gap_ms": 300})
    no_echo = write_profile(scratch, "no-echo", {"echo": False})
    # The bench's own layer as other profiles say.
    bench_as = lambda name, members: bench(build, "--profile", write_profile(scratch, name, members))
    # A silence of 10 s is enough for a host that gives a unit up after 3.
    cat = json.load(open(os.path.join(HERE, "..", "conform", "default-catalogue.json")))
    for c in cat["cases"]:
        if c["id"] == "silent-30s":
            c["id"], c["stimulus"]["silent"] = "silent-10s", {"seconds": 10}
    short_silence = os.path.join(scratch, "catalogue.json")
    with open(short_silence, "w") as f:
        json.dump(cat, f)
    cases = lambda *ids: [w for i in ids for w in ("--case", i)]
    rows = [
        ("the bench with a 1 s time-out, shorter than the profile's 2 s",
         cases("lost-46", "late-46", "chksum-44", "short-41"),
         bench_as("timeout-1000", {"reply_timeout_ms": 1000}), 1,
         {"lost-46": ("fail", "came sooner than the profile says"),
          "late-46": ("fail", "came sooner than the profile says"),
          "chksum-44": ("pass", ""), "short-41": ("pass", "")}),
        ("the bench with --timeout 3, longer than the profile's 2 s (against the run before)",
         cases("lost-46", "late-43", "chksum-44") + ["--baseline", "RUN0"],
         bench(build, "--timeout", "3"), 1,
         {"lost-46": ("fail", "came later than the profile says"),
          "late-43": ("fail", "was taken as the answer"), "chksum-44": ("pass", "")}),
        ("the bench with --interval 2, a round gap twice the profile's",
         cases("healthy", "chksum-44"), bench(build, "--interval", "2"), 1,
         {"healthy": ("fail", "paced otherwise than the profile says"),
          "chksum-44": ("fail", "came later than the profile says")}),
        ("the bench with no retry, where the profile says two",
         ["--profile", retry_twice] + cases("lost-43"), bench(build), 1,
         {"lost-43": ("fail", "the next request was 2A41, the profile says 2A43")}),
        ("the bench going on in its round after a lost reply, the profile a new round",
         cases("lost-43"), bench_as("next-request", {"after_lost": "next_request"}), 1,
         {"lost-43": ("fail", "the next request was 2A44, the profile says 2A41")}),
        ("the bench waiting a refused reply out, the profile a new round",
         cases("chksum-44"), bench_as("as-lost", {"after_refused": "as_lost"}), 1,
         {"chksum-44": ("fail", "2A41 came later than the profile says")}),
        ("the bench pacing its rounds by a 3 s period, the profile a 1 s gap",
         cases("healthy"), bench_as("period", {"round_gap_ms": 0, "round_period_ms": 3000}), 1,
         {"healthy": ("fail", "paced otherwise than the profile says")}),
        ("the bench as a profile with a retry and a request gap says, told it",
         ["--profile", paced] + cases("lost-43", "chksum-44"), bench(build, "--profile", paced), 0,
         {"lost-43": ("pass", ""), "chksum-44": ("pass", "")}),
        ("a host that gives a silent unit up after 3 lost replies",
         ["--catalogue", short_silence] + cases("lost-46", "silent-10s"),
         tiny("--stop-after-timeouts", "3"), 1,
         {"lost-46": ("pass", ""), "silent-10s": ("fail", "the host asked nothing after the stimulus")}),
        ("a host that never asks again, where the profile says once",
         ["--profile", retry] + cases("lost-46", "chksum-44"), tiny(), 1,
         {"lost-46": ("fail", "the profile says 2A46"), "chksum-44": ("pass", "")}),
        ("the same host asking again once, as the profile says",
         ["--profile", retry] + cases("lost-46"), tiny("--retries", "1"), 0,
         {"lost-46": ("pass", "")}),
        ("a bus host that skips the other units after one's time-out",
         ["--profile", BUS_PROFILE] + cases("unit-lost-from-bus", "lost-46", "chksum-44"),
         tiny("--units", "01,02,03", "--skip-after-timeout"), 1,
         {"unit-lost-from-bus": ("fail", "others_polled: the other units were not polled while "
                                 "unit 01 gave nothing"),
          "lost-46": ("fail", "the profile says unit 02's 2A41"), "chksum-44": ("pass", "")}),
        ("the same bus host polling every unit in turn",
         ["--profile", BUS_PROFILE] + cases("unit-lost-from-bus"),
         tiny("--units", "01,02,03"), 0, {"unit-lost-from-bus": ("pass", "")}),
        ("an echo where the profile's line gives none back",
         ["--profile", no_echo] + cases("echo", "short-41"), bench(build), 0,
         {"echo": ("not applicable", "echo: false"), "short-41": ("pass", "")}),
    ]
    table = []
    first = os.path.join(scratch, "wrong-0", "run.json")
    for n, (name, args, host, status, expected) in enumerate(rows):
        started = time.monotonic()
        run = Run(build, scratch, "wrong-%d" % n, [first if a == "RUN0" else a for a in args],
                  host, status)
        expect_verdicts(run, name, expected)
        seconds = time.monotonic() - started
        if "--baseline" in args:
            against_the_run_before(run, name)
        for case, c in sorted(run.verdicts().items()):
            table.append("  %-62s %-11s %-15s %5.1f s  %s" % (name[:62], case, c["verdict"], seconds,
                                                            c["reason"][:150]))
    print("wrong hosts:\n" + "\n".join(table), flush=True)
    check({"pass", "fail", "not applicable"} <= JUNIT_SEEN,
          "wrong hosts: JUnit read with passes, fails and a case that does not apply: %s"
          % sorted(JUNIT_SEEN))


def against_the_run_before(run, name):
    """Each case marked against the first run's record (lost-46 failed there,
    chksum-44 passed, late-43 was not run), as its record, its JUnit file
    and its summary say; the first run's cases not run now named."""
    marks = {case: c["baseline"] for case, c in run.verdicts().items()}
    check(marks == {"lost-46": "still failing", "late-43": "new", "chksum-44": "still passing"},
          "%s: the marks %s" % (name, marks))
    check(run.report["baseline"]["not_run"] == ["late-46", "short-41"]
          and run.report["baseline"]["same_catalogue"],
          "%s: the baseline in the record: %s" % (name, run.report["baseline"]))
    summary = "0 newly failing, 0 fixed, 1 still failing, 1 new, 0 not judged; not run now: late-46, short-41"
    check("1 still passing, " + summary in run.out, "%s: the summary: %s" % (name, run.out[-400:]))
    junit = open(run.junit).read()
    check(junit.count("baseline: ") == 3, "%s: each case's mark in JUnit" % name)


def started(cmd, link, folder, name):
    """A program started in `folder` that makes a pseudo-terminal at `link`."""
    out = open(os.path.join(folder, name + ".out"), "w")
    program = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, cwd=folder)
    for _ in range(400):
        if os.path.islink(link) or program.poll() is not None:
            break
        time.sleep(0.025)
    return program


def interrupted(program, name):
    """Stopped with SIGINT, as a person stops it: exit 130."""
    program.send_signal(signal.SIGINT)
    try:
        status = program.wait(timeout=10)
    except subprocess.TimeoutExpired:
        program.kill()
        status = program.wait()
    check(status == 130, "%s stopped: exit %s" % (name, status))


def tapped(build, folder, scenario, rounds):
    """The bench's rounds through vx40-ups's tap, the UPS a vx40-ups, the
    tap changing the replies as `scenario` says: the tap's recording."""
    with open(os.path.join(folder, "scenario.json"), "w") as f:
        json.dump(scenario, f)
    ups_link, host_link = os.path.join(folder, "ups"), os.path.join(folder, "host")
    ups = started([os.path.join(build, "vx40-ups"), "--pty", "--link", ups_link, "--quiet"],
                  ups_link, folder, "ups")
    tap = started([os.path.join(build, "vx40-ups"), "--tap", "pty", ups_link, "--link", host_link,
                   "--record", "site.jsonl", "--scenario", "scenario.json", "--quiet"],
                  host_link, folder, "tap")
    try:
        host = subprocess.run([os.path.join(build, "vx40-bench"), "--port", host_link, "--rounds",
                               str(rounds), "--quiet"], capture_output=True, text=True,
                              timeout=120, cwd=folder)
        check(host.returncode == 0, "the bench through the tap: exit %d, %s"
              % (host.returncode, host.stdout[-300:] + host.stderr[-300:]))
    finally:
        interrupted(tap, "the tap")
        interrupted(ups, "the UPS")
    return os.path.join(folder, "site.jsonl")


# Faults the tap makes of the UPS's replies in one round of the bench's,
# each made into a case: the round asked, what the case marks, the checks.
CAPTURED = [
    ("a lost 2A46", {"drop": ["46"]}, "46", "lost",
     ["next_request", "repeats", "recovers"]),
    ("a 2A44 with a wrong CHKSUM", {"wire": {"44": {"chksum": True}}}, "44", "refused",
     ["next_request", "recovers"]),
]


def capture_becomes_a_case(build, scratch):
    """A fault recorded by the tap between the bench and a vx40-ups, made
    into a case (--case-from, the round asked), holds the replies of the
    rounds around it, the fault marked; run by vx40-conform against the
    bench, it passes, and its capture replays at the plug-in and is served
    back to the bench with no departure."""
    for n, (name, change, request, fault, checks) in enumerate(CAPTURED):
        folder = os.path.join(scratch, "tapped-%d" % n)
        os.mkdir(folder)
        # The change falls in the tap's third round, of five.
        recording = tapped(build, folder, {"rounds": [{}, {}, change, {}, {}]}, 5)
        case_file = os.path.join(folder, "case.json")
        made = subprocess.run([os.path.join(build, "vx40-conform"), "--case-from", recording,
                               "--at", "3", "--out", case_file], capture_output=True, text=True,
                              timeout=60)
        check(made.returncode == 0 and "written to " + case_file in made.stdout,
              "%s made into a case: exit %d, %s" % (name, made.returncode, made.stdout + made.stderr))
        if made.returncode != 0:
            continue
        case = json.load(open(case_file))["cases"][0]
        rounds = case["stimulus"]["replies"]
        marked = [(r["round"], reply["request"], reply["fault"]) for r in rounds
                  for reply in r["replies"] if "fault" in reply]
        check([r["round"] for r in rounds] == [2, 3, 4] and marked == [(3, request, fault)]
              and [c["check"] for c in case["checks"]] == checks,
              "%s: the case's rounds %s, its fault %s, its checks %s"
              % (name, [r["round"] for r in rounds], marked, case["checks"]))
        run = Run(build, scratch, "case-%d" % n, ["--catalogue", case_file], bench(build), 0)
        expect_verdicts(run, name + " as a case", {case["id"]: ("pass", "")})
        played = run.verdicts()[case["id"]]
        check(played["stimulus"] == "%s %s as recorded (round 3)" % (request, fault),
              "%s: the stimulus played: %s" % (name, played["stimulus"]))
        captures_replay(build, run, name + " as a case", [case["id"]])
        print("%s: made into case %s, %s in %.1f s" % (name, case["id"], played["verdict"],
                                                      played["seconds"]), flush=True)


def usage(build, scratch):
    program = os.path.join(build, "vx40-conform")
    bad = os.path.join(scratch, "bad-catalogue.json")
    with open(bad, "w") as f:
        f.write('{"catalogue": 1, "cases": [{"id": "x", "title": "t", "checks": [{"check": "nope"}]}]}')
    rows = [
        (["--pty", "--case", "no-such"], 2, "--case no-such: no such case"),
        (["--pty", "--catalogue", bad], 2, "catalogue %s: case x: checks[0].check" % bad),
        (["--pty", "--profile", os.path.join(scratch, "missing.json")], 2, "cannot read"),
        (["--case", "lost-46"], 2, "the line: give --port or --pty"),
        (["--port", os.path.join(scratch, "no-port")], 2, "cannot open"),
        (["--pty", "--wait", "1", "--case", "lost-46", "--captures", "", "--json", "none.json",
          "--junit", "none.xml"], 3, "1 inconclusive"),
        (["--pty", "--captures", bad], 3, "--captures %s: is there, and is no folder" % bad),
        (["--pty", "--json", os.path.join(scratch, "no", "run.json")], 3, "run.json"),
        (["--pty", "--baseline", bad], 2, "--baseline %s: report: " % bad),
        (["--pty", "--baseline", os.path.join(scratch, "missing.json")], 2, "cannot read"),
        (["--pty", "--token", bad], 2, "--token needs --serve"),
        (["--pty", "--serve", "0.0.0.0:0"], 2, "serving there needs --token FILE"),
        (["--pty", "--serve", "127.0.0.1:99999"], 2, "--serve 127.0.0.1:99999"),
        (["--pty", "--learn-only"], 2, "--learn-only: learn into which file? give --learn FILE"),
        (["--pty", "--learn", "l.json", "--learn-only", "--json", "r.json"], 2,
         "--learn-only plays no case: --json and --junit would hold none"),
        (["--pty", "--learn", "l.json", "--json", "l.json"], 2, "l.json"),
        (["--pty", "--wait", "1", "--learn", "learnt.json", "--learn-only"], 3,
         "the profile could not be learnt: no 4 clean rounds in 1.000 s"),
        (["--pty", "--learn", os.path.join(scratch, "no", "learnt.json")], 3, "learnt.json"),
        (["--case-from", SESSION, "--at", "2", "--out", "case.json"], 2,
         "recording %s: round 2: no fault there: every request answered in time" % SESSION),
        (["--case-from", SESSION, "--at", "7", "--out", "case.json"], 2,
         "round 7: out of range: the recording has 6 whole round(s)"),
        (["--case-from", bad, "--out", "case.json"], 2, "recording %s: line 1: " % bad),
        (["--case-from", SESSION, "--at", "3x", "--out", "case.json"], 2,
         "--at 3x: a round (15) or a time in seconds (12.5s)"),
        (["--case-from", SESSION], 2, "--case-from requires --out"),
        (["--case-from", SESSION, "--pty", "--out", "case.json"], 2,
         "--case-from makes a case of a recording and serves no line: --pty is for a run"),
        (["--pty", "--at", "3"], 2, "--at requires --case-from"),
        (["--case-from", SESSION, "--out", os.path.join(scratch, "no", "case.json")], 3,
         "case.json: cannot open for writing"),
        (["--case-from", SESSION, "--at", "4.5s", "--rounds-around", "0", "--out", "case.json"], 0,
         "case session-r4-46-lost: 2A46 in round 4 of session.jsonl"),
    ]
    for args, status, says in rows:
        r = subprocess.run([program] + args, capture_output=True, text=True, timeout=60, cwd=scratch)
        check(r.returncode == status and says in r.stdout + r.stderr,
              "%s: exit %d, %s" % (args, r.returncode, (r.stdout + r.stderr)[-300:]))
    # No host asked: the case inconclusive in JUnit too.
    junit_agrees(os.path.join(scratch, "none.xml"),
                 json.load(open(os.path.join(scratch, "none.json"))), "no host")
    check(not os.path.exists(os.path.join(scratch, "learnt.json")), "nothing learnt, nothing written")
    made = json.load(open(os.path.join(scratch, "case.json")))["cases"][0]
    check([r["round"] for r in made["stimulus"]["replies"]] == [4],
          "--rounds-around 0: the fault's round alone: %s" % made["stimulus"]["replies"])
    stopped(build, scratch)
    check({"inconclusive", "error"} <= JUNIT_SEEN,
          "usage: JUnit read with an inconclusive case and an error: %s" % sorted(JUNIT_SEEN))


def stopped(build, scratch):
    """SIGINT in the middle of a case: the case is an error, never judged on
    half a line; the reports are written; exit 130."""
    folder = os.path.join(scratch, "stopped")
    os.mkdir(folder)
    link = os.path.join(folder, "line")
    conform = subprocess.Popen([os.path.join(build, "vx40-conform"), "--pty", "--link", link,
                                "--case", "healthy", "--case", "lost-46", "--json", "run.json",
                                "--junit", "run.xml"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               cwd=folder)
    for _ in range(400):
        if os.path.islink(link):
            break
        time.sleep(0.025)
    host = subprocess.Popen([w.replace("LINE", link) for w in bench(build)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(3)  # in the first case's rounds
    conform.send_signal(signal.SIGINT)
    said = conform.communicate(timeout=30)[0]
    host.send_signal(signal.SIGTERM)
    host.wait(timeout=10)
    report = json.load(open(os.path.join(folder, "run.json")))
    cases = report["cases"]
    check(conform.returncode == 130 and len(cases) == 1 and cases[0]["verdict"] == "error"
          and "stopped by a signal" in cases[0]["reason"] and report["stopped"],
          "a stop in a case: exit %d, %s\n%s" % (conform.returncode, cases, said[-500:]))
    junit_agrees(os.path.join(folder, "run.xml"), report, "a stop in a case")


def main():
    build = os.path.abspath(sys.argv[1])
    which = sys.argv[2] if len(sys.argv) > 2 else "all"
    scratch = tempfile.mkdtemp(prefix="vx40-conform.", dir=os.environ.get("TEST_TMPDIR"))
    try:
        if which in ("usage", "all"):
            usage(build, scratch)
        if which in ("case", "all"):
            capture_becomes_a_case(build, scratch)
        if which in ("wrong", "all"):
            wrong_hosts(build, scratch)
        if which in ("learn", "all"):
            learn_profiles(build, scratch)
        if which in ("bench", "all"):
            bench_passes(build, scratch)
        if which in ("bus", "all"):
            bus_passes(build, scratch)
    finally:
        if not FAILURES:
            shutil.rmtree(scratch, ignore_errors=True)
        else:
            print("left for a look: " + scratch)
    print("%d failed" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
