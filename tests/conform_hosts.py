#!/usr/bin/env python3
"""vx40-conform against hosts we know, on a pseudo-terminal: the bench,
its profile learnt from the line first, passes every case of the default
catalogue, and the profile learnt is the bench's own within its spread; the
bench given other profiles is learnt as they say; hosts wrong on purpose
(the bench with a time-out, retries, a round gap or what follows a lost or
refused reply other than the profile's, a small host of the tests' own that
gives a silent unit up or never asks again) fail exactly the cases they
should, each with its reason. The JUnit file is read back by an XML parser,
the JSON record's captures by their digests, and the captures replayed by
vx40-bench --replay and served by vx40-ups --replay.

  conform_hosts.py BUILD [bench|learn|wrong|usage|all]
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
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
TINY_HOST = os.path.join(HERE, "tiny_host.py")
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


def junit_agrees(run, name):
    """The JUnit file, read by a real XML parser, says what the JSON says."""
    root = ET.parse(run.junit).getroot()
    suites = root.findall("testsuite")
    check(root.tag == "testsuites" and len(suites) == 1, name + ": one testsuite")
    cases = suites[0].findall("testcase")
    names = [c.get("name") for c in cases]
    check(len(names) == len(set(names)), name + ": testcase names unique")
    check(int(root.get("tests")) == len(cases), name + ": tests counted")
    by_id = run.verdicts()
    failures = errors = skipped = 0
    for c in cases:
        verdict = by_id[c.get("name")]["verdict"]
        check(c.get("classname") == "01", name + ": the unit's address as classname")
        failure, error, skip = c.find("failure"), c.find("error"), c.find("skipped")
        failures += failure is not None
        errors += error is not None
        skipped += skip is not None
        want = {"pass": (None, None, None), "fail": ("fail", None, None),
                "inconclusive": ("inconclusive", None, None), "error": (None, "error", None),
                "not applicable": (None, None, True)}[verdict]
        got = (failure.get("type") if failure is not None else None,
               error.get("type") if error is not None else None, True if skip is not None else None)
        check(got == want, "%s: %s is %s in JSON, %s in JUnit" % (name, c.get("name"), verdict, got))
    check((int(root.get("failures")), int(root.get("errors")), int(root.get("skipped")))
          == (failures, errors, skipped), name + ": the counts are the elements'")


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
    junit_agrees(run, name)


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


def learnt_agrees(name, learnt, declared):
    """The profile learnt says what the host's profile declares: each word
    equal; each time equal and within the spread's bounds (the period of a
    host paced by its gap, and the gap of one paced by its period, aside)."""
    want = dict(BENCH_PROFILE, **declared)
    by = learnt["learnt"]["paced_by"]
    check(by == ("period" if want["round_period_ms"] > 0 else "gap"),
          "%s: paced by its %s, learnt by its %s" % (name, "period" if want["round_period_ms"] else "gap", by))
    for figure in WORDS:
        check(learnt[figure] == want[figure],
              "%s: %s learnt %s, the host's %s" % (name, figure, learnt[figure], want[figure]))
    for figure in TIMES:
        spread = learnt["spread"][figure]
        check(learnt[figure] == want[figure],
              "%s: %s learnt %s, the host's %s (spread %s)" % (name, figure, learnt[figure],
                                                              want[figure], spread))
        if figure == {"gap": "round_period_ms", "period": "round_gap_ms"}[by]:
            continue
        check(spread["min"] <= want[figure] <= spread["max"],
              "%s: %s %s outside the spread learnt %s" % (name, figure, want[figure], spread))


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
    expect_verdicts(run, name, {i: ("pass", "") for i in ids})
    check(len(ids) == 17, name + ": the default catalogue's cases, each run")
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
    print("%s: %d cases passed in %.0f s" % (name, len(ids), seconds), flush=True)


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
        ("the bench with --timeout 3, longer than the profile's 2 s",
         cases("lost-46", "late-43", "chksum-44"), bench(build, "--timeout", "3"), 1,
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
        ("an echo where the profile's line gives none back",
         ["--profile", no_echo] + cases("echo", "short-41"), bench(build), 0,
         {"echo": ("not applicable", "echo: false"), "short-41": ("pass", "")}),
    ]
    table = []
    for n, (name, args, host, status, expected) in enumerate(rows):
        started = time.monotonic()
        run = Run(build, scratch, "wrong-%d" % n, args, host, status)
        expect_verdicts(run, name, expected)
        seconds = time.monotonic() - started
        for case, c in sorted(run.verdicts().items()):
            table.append("  %-62s %-11s %-15s %5.1f s  %s" % (name[:62], case, c["verdict"], seconds,
                                                            c["reason"][:150]))
    print("wrong hosts:\n" + "\n".join(table), flush=True)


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
        (["--pty", "--wait", "1", "--case", "lost-46", "--captures", ""], 3,
         "1 inconclusive"),
        (["--pty", "--captures", bad], 3, "--captures %s: is there, and is no folder" % bad),
        (["--pty", "--json", os.path.join(scratch, "no", "run.json")], 3, "run.json"),
        (["--pty", "--learn-only"], 2, "--learn-only: learn into which file? give --learn FILE"),
        (["--pty", "--learn", "l.json", "--learn-only", "--json", "r.json"], 2,
         "--learn-only plays no case: --json and --junit would hold none"),
        (["--pty", "--learn", "l.json", "--json", "l.json"], 2, "l.json"),
        (["--pty", "--wait", "1", "--learn", "learnt.json", "--learn-only"], 3,
         "the profile could not be learnt: no 4 clean rounds in 1.000 s"),
        (["--pty", "--learn", os.path.join(scratch, "no", "learnt.json")], 3, "learnt.json"),
    ]
    for args, status, says in rows:
        r = subprocess.run([program] + args, capture_output=True, text=True, timeout=60, cwd=scratch)
        check(r.returncode == status and says in r.stdout + r.stderr,
              "%s: exit %d, %s" % (args, r.returncode, (r.stdout + r.stderr)[-300:]))
    check(not os.path.exists(os.path.join(scratch, "learnt.json")), "nothing learnt, nothing written")
    stopped(build, scratch)


def stopped(build, scratch):
    """SIGINT in the middle of a case: the case is an error, never judged on
    half a line; the reports are written; exit 130."""
    folder = os.path.join(scratch, "stopped")
    os.mkdir(folder)
    link = os.path.join(folder, "line")
    conform = subprocess.Popen([os.path.join(build, "vx40-conform"), "--pty", "--link", link,
                                "--case", "healthy", "--case", "lost-46", "--json", "run.json"],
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


def main():
    build = os.path.abspath(sys.argv[1])
    which = sys.argv[2] if len(sys.argv) > 2 else "all"
    scratch = tempfile.mkdtemp(prefix="vx40-conform.", dir=os.environ.get("TEST_TMPDIR"))
    try:
        if which in ("usage", "all"):
            usage(build, scratch)
        if which in ("wrong", "all"):
            wrong_hosts(build, scratch)
        if which in ("learn", "all"):
            learn_profiles(build, scratch)
        if which in ("bench", "all"):
            bench_passes(build, scratch)
    finally:
        if not FAILURES:
            shutil.rmtree(scratch, ignore_errors=True)
        else:
            print("left for a look: " + scratch)
    print("%d failed" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
