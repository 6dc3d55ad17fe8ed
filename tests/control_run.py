#!/usr/bin/env python3
"""vx40-bench's run driven over its control interface (POST /api/run/stop,
start, step), against the real bench polling vx40-ups over a line.

  tests/control_run.py BUILD_DIR

A bus of two units with slow replies (a round takes seconds) and a wait
between rounds: a stop is given before the first round, between rounds
(while the bench waits before the next) and mid-round. Each time its answer
names the round after which the run really stops: when it says no round is
under way, that round is over for every device when the answer comes, and
no request of a later round reaches the line after it; when it says one is
under way, that one finishes and none begins after it. The UPS's own round
counts (a round begins on the line with its 2A/41) are the witness. A step
lets exactly one round go; a start lets them go on. Timing: the moments are
waited for as the bench reports them, and a moment missed on a loaded
machine is tried again, so it holds with every core busy. Exit 0 passed, 1
failed.
"""
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from control_support import Program, wait_until  # noqa: E402

UNITS = ("01", "02")
INTERVAL = 3  # seconds the bench waits between rounds
REPLY_DELAY = 300  # ms before each reply: a round of the bus takes over 2 s
STOPPED = re.compile(r"^ok: stopped (?:after round (\d+)|before round 1)( \(under way)?")

failures = []


def check(cond, what):
    print(("ok:   " if cond else "FAIL: ") + what)
    if not cond:
        failures.append(what)


def bench_rounds(bench):
    """Each device's round numbers, as the bench's API gives its rounds."""
    got = {u: [] for u in UNITS}
    for r in bench.get("/api/rounds?from=0")[1]:
        got[r["device"][len("unit "):]].append(r["round"])
    return got


def line_rounds(ups):
    """Each unit's round as the UPS counts them: the 2A/41 requests it was sent."""
    return {u["unit"]: u["round"] for u in ups.get("/api/units")[1]}


def settled(bench, ups):
    """Once no round is under way, and the wait before another is over: the
    bench's rounds and the line's."""
    wait_until("no round under way", lambda: not bench.get("/api")[1]["under_way"], timeout=60)
    time.sleep(INTERVAL + 1.5)
    return bench.get("/api")[1], bench_rounds(bench), line_rounds(ups)


def stop_and_judge(bench, ups, what):
    """A stop given now; its answer checked against what happened. Returns
    whether it found a round under way (None when the answer is no stop)."""
    status, answer = bench.post("/api/run/stop")
    said = answer.get("said", "")
    at_answer = bench_rounds(bench), line_rounds(ups)
    m = STOPPED.match(said)
    check(status == 200 and m is not None, f"{what}: the answer: {said!r} ({status})")
    if m is None:
        return None
    named = int(m.group(1) or 0)
    under_way = m.group(2) is not None
    about, rounds, line = settled(bench, ups)
    if not under_way:
        # The round named was over for every device when the answer came.
        check(all(at_answer[0][u][-1:] == ([named] if named else []) for u in UNITS),
              f"{what}: round {named} named, over when answered: {at_answer[0]}")
        check(line == at_answer[1],
              f"{what}: no request of a later round after the answer: the line's rounds "
              f"{at_answer[1]} then {line}")
    check(about["round"] == named and about["stopped"] and not about["under_way"],
          f"{what}: the bench stopped after round {named}: {about['round']}, "
          f"stopped {about['stopped']}")
    check(all(rounds[u] == list(range(1, named + 1)) for u in UNITS),
          f"{what}: every device ran rounds 1 to {named}, no more: {rounds}")
    check(all(line[u] == named for u in UNITS),
          f"{what}: the line saw {named} rounds of each unit: {line}")
    return under_way


def go(bench, action, words):
    status, answer = bench.post("/api/run/" + action)
    check(status == 200 and words in answer.get("said", ""),
          f"{action}: {answer.get('said')!r} ({status})")


def between_rounds(bench):
    """The wait before the next round: the last round over for every device."""
    about = bench.get("/api")[1]
    if about["under_way"] or about["round"] < 1:
        return False
    return all(rs[-1:] == [about["round"]] for rs in bench_rounds(bench).values())


def mid_round(bench):
    return bench.get("/api")[1]["under_way"]


# (the moment, how it is known, whether the stop's answer says a round is under way)
MOMENTS = [
    ("between rounds, while the bench waits before the next", between_rounds, False),
    ("mid-round, while the devices' requests go on", mid_round, True),
]


def main():
    build = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        link = os.path.join(tmp, "bus")
        ups = Program([os.path.join(build, "vx40-ups"), "--pty", "--link", link, "--unit", "01",
                       "--unit", "02", "--reply-delay", str(REPLY_DELAY), "--quiet", "--serve", "0"],
                      wait_for=link)
        bench = Program([os.path.join(build, "vx40-bench"), "--port", link, "--device", "01",
                         "--device", "02", "--timeout", "3", "--interval", str(INTERVAL), "--quiet",
                         "--hold", "--serve", "0"])
        try:
            # Held: stopped before the first round, which waits.
            check(stop_and_judge(bench, ups, "before the first round") is False,
                  "a stop before the first round finds none under way")
            # A step: one round goes, then the run waits again.
            go(bench, "step", "round 1 let go")
            wait_until("the stepped round over", lambda: between_rounds(bench), timeout=60)
            check(stop_and_judge(bench, ups, "after a step") is False,
                  "a step lets one round go, and only one")
            for what, moment, under_way in MOMENTS:
                for attempt in range(1, 4):
                    go(bench, "start", "the rounds go on from round")
                    wait_until(what, lambda: moment(bench), timeout=60, every=0.05)
                    found = stop_and_judge(bench, ups, f"{what} (try {attempt})")
                    if found is None or found == under_way:
                        break
                    print(f"note: {what}: the moment passed before the stop (a loaded machine); again")
                check(found == under_way, f"{what}: the answer says a round is "
                      f"{'under way' if under_way else 'over'}")
        finally:
            status, _, err = bench.stop()
            check(status == 130, f"vx40-bench stopped by its signal: exit {status} {err[-300:]}")
            status, _, _ = ups.stop()
            check(status == 130, f"vx40-ups stopped: exit {status}")
    print(f"control-run: {len(failures)} failed" if failures else "control-run: all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
