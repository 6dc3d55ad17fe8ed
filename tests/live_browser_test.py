#!/usr/bin/env python3
"""The live pages in a real browser (headless Chromium, driven over its
DevTools pipe).

  tests/live_browser_test.py BUILD_DIR [SCREENSHOT_DIR [PAGE...]]

PAGE: ups, tap, kept, bench, conform (all when none is named).

vx40-ups serving a bus of two units, vx40-bench polling it: a change made
through the simulator page's form reaches the line (the page's own line
shows the changed reply) and the bench sees it as that fault; a wire fault
armed from the form is a refused frame in the bench's next round. The tap's
page: a spoof armed from its form reaches the host. The bench's page: its
charts follow 1,000 rounds as they arrive (drawn several times on the way,
every round drawn at the end). vx40-conform's page, against the bench on a
pseudo-terminal and a baseline: a row a case, each seen running, then ended
while the run goes on, with the verdict, the mark, the figures against
their windows and the line its record gives. Screenshots of the pages.
Exit 0 passed, 1 failed, 77 Chromium cannot start.
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdp  # noqa: E402
from control_support import Program, wait_until  # noqa: E402

HEALTHY = {"ups": {"analog": [220.5, 221, 219.8, 230, 229.9, 230.1, 12.5, 12.25, 11.75]},
           "rounds": []}
INVERTER_FAULT = ("vx40_5", "08034")  # its signal and NM id (vx40_5 is also NM 08024)
failures = []


def check(cond, what):
    print(("ok:   " if cond else "FAIL: ") + what)
    if not cond:
        failures.append(what)


def submit(browser, verb, fields, unit=None):
    """Fills the command's form as a person does and sends it; what was said."""
    browser.eval("document.body.dataset.said = ''")
    script = f"""(() => {{
      const form = document.querySelector('form.command[data-verb="{verb}"]');
      const values = {json.dumps(fields)};
      for (const [name, v] of Object.entries(values)) form.elements[name].value = v;
      {f"form.elements.unit.value = {json.dumps(unit)};" if unit else ""}
      form.requestSubmit();
      return true;
    }})()"""
    browser.eval(script)
    return browser.wait("document.body.dataset.said", timeout=10, what=f"{verb}: no answer")


def bench_rounds(bench, device, since=0):
    rounds = bench.get(f"/api/rounds?from={since}")[1]
    return [r for r in rounds if device is None or r.get("device") == device]


def raised(r):
    return any((a["signal"], a["nm"]) == INVERTER_FAULT and a["active"] for a in r["alarms"])


# A unit's field in an event, as written now and as written before; how the line shows it.
UNIT_FORMS = [("0A", "0A"), (10, "0A"), (2, "02"), ("02", "02"), (254, "FE"), (None, "")]


def simulator_page(browser, build, tmp, shots):
    healthy = os.path.join(tmp, "healthy.json")
    bus = os.path.join(tmp, "bus")
    ups = Program([os.path.join(build, "vx40-ups"), "--pty", "--link", bus, "--unit", "01",
                   "--unit", "02", "--scenario", healthy, "--quiet", "--serve", "0"],
                  wait_for=bus)
    bench = Program([os.path.join(build, "vx40-bench"), "--port", bus, "--device", "01",
                     "--device", "02", "--timeout", "1", "--quiet", "--serve", "0"])
    try:
        browser.open(ups.url + "/")
        browser.wait("document.body.dataset.ready && document.querySelectorAll('.unit').length == 2",
                     what="the simulator page: its two units")
        since = bench.get("/api")[1]["next_event"]
        said = submit(browser, "set", {"name": "inverter", "value": "fault"}, unit="02")
        check(said.startswith("ok: unit 02 inverter fault"), f"the page's set form: {said}")
        row = browser.wait("""[...document.querySelectorAll('#line tbody tr')].map(
            (tr) => [...tr.cells].map((td) => td.textContent)).find(
            (c) => c[1] === '02' && c[4].slice(5, 9) === '2A44' && c[5] && c[5] !== '' &&
                   Number(c[0]) > 0 && c[5].slice(13, 41) !== '') || null""", timeout=15,
                           what="the line: a 2A/44 reply of unit 02")
        # A unit as the line names it ("0A"); lines written before this form
        # carried the address as a number: the page reads both alike.
        for given, shown in UNIT_FORMS:
            got = browser.eval(f"unitName({json.dumps(given)})")
            check(got == shown, f"the line's unit column: {given!r} shown as {got!r} ({shown!r})")
        status = browser.wait("""(() => { const u = JSON.parse(document.getElementById('units')
            .dataset.units || '[]').find((u) => u.unit === '02');
            return u && u.state.alarms.includes('inverter') ? u.state.status.inverter : null; })()""",
                              timeout=10, what="unit 02's card: the inverter alarm")
        check(status == "fault" and row is not None,
              f"the change reaches the line: unit 02's card says inverter {status}; "
              f"its 2A44 reply on the page: {row[5].strip()[:40] if row else None}")
        got = wait_until("the bench sees the inverter fault on unit 02",
                         lambda: [r["round"] for r in bench_rounds(bench, "unit 02", since)
                                  if raised(r)], timeout=15)
        others = [r["round"] for r in bench_rounds(bench, "unit 01", since) if raised(r)]
        check(bool(got) and not others,
              f"the bench sees it as that fault: unit 02 rounds {got[:3]} raise {INVERTER_FAULT}, "
              f"unit 01 none")
        since = bench.get("/api")[1]["next_event"]
        said = submit(browser, "fault", {"cid": "43", "kind": "chksum"}, unit="01")
        check(said.startswith("ok: the next 2A/43 reply unit 01 goes wrong: chksum"),
              f"the page's fault form: {said}")
        refused = wait_until("the bench refuses unit 01's 2A/43 reply", lambda: [
            r["round"] for r in bench_rounds(bench, "unit 01", since) if r.get("rejected")],
                             timeout=15)
        check(bool(refused), f"the bench's round {refused[0]} of unit 01 refused the frame")
        time.sleep(0.5)
        browser.screenshot(os.path.join(shots, "live-ups.png"))
        browser.open(bench.url + "/?device=unit%2002")
        browser.wait("document.body.dataset.redraws", what="the bench page drawn live")
        chosen = browser.wait("document.querySelector('h1 select') && "
                              "document.querySelector('h1 select').value", what="the device chooser")
        check(chosen == "unit 02", f"the bench page on a bus says its device: {chosen}")
        browser.screenshot(os.path.join(shots, "live-bench-bus.png"))
    finally:
        bench.stop()
        ups.stop()


def tap_page(browser, build, tmp, shots):
    healthy = os.path.join(tmp, "healthy.json")
    line, host = os.path.join(tmp, "ups-line"), os.path.join(tmp, "host-line")
    ups = Program([os.path.join(build, "vx40-ups"), "--pty", "--link", line, "--scenario", healthy,
                   "--quiet", "--serve", "0"], wait_for=line)
    tap = Program([os.path.join(build, "vx40-ups"), "--tap", "pty", line, "--link", host,
                   "--timeout", "1", "--quiet", "--serve", "0"], wait_for=host)
    bench = Program([os.path.join(build, "vx40-bench"), "--port", host, "--timeout", "1",
                     "--quiet", "--serve", "0"])
    try:
        browser.open(tap.url + "/")
        browser.wait("document.body.dataset.ready && document.body.dataset.events > 4",
                     what="the tap page: traffic passing")
        since = bench.get("/api")[1]["next_event"]
        said = submit(browser, "spoof", {"cid": "44", "name": "inverter", "value": "fault"})
        check(said.startswith("ok: the UPS's next 2A/44 reply says inverter fault"),
              f"the tap page's spoof form: {said}")
        got = wait_until("the host sees the spoofed fault", lambda: [
            r["round"] for r in bench_rounds(bench, None, since) if raised(r)], timeout=15)
        check(bool(got), f"the host raises {INVERTER_FAULT} in round {got[0]}, the UPS unchanged")
        changed = browser.wait("""[...document.querySelectorAll('#line tbody tr')].map(
            (tr) => [...tr.cells].map((td) => td.textContent)).find(
            (c) => c[3] === 'changed' && c[4] === '2A44') || null""", timeout=10,
                               what="the tap page: the changed reply")
        check(changed[6] == "spoof inverter fault",
              f"the tap's page shows the reply it changed: {changed[4]} {changed[6]}")
        browser.screenshot(os.path.join(shots, "live-tap.png"))
    finally:
        bench.stop()
        tap.stop()
        ups.stop()


def page_past_what_is_kept(browser, build):
    """A page opened when its recent history is no longer all kept goes live
    from what is, and stays live."""
    ups = Program([os.path.join(build, "vx40-ups"), "--pty", "--quiet", "--serve", "0",
                   "--events-kept", "100"])
    try:
        for i in range(250):
            ups.post("/api/commands/set", {"name": "input_v_ab", "value": 200 + i % 9})
        browser.open(ups.url + "/")
        browser.wait("document.body.dataset.ready && document.getElementById('stream-state')"
                     ".textContent === 'live' && document.body.dataset.events >= 100",
                     timeout=15, what="the page live from the 100 events kept")
        ups.post("/api/commands/set", {"name": "input_v_ab", "value": 231})
        row = browser.wait("""[...document.querySelectorAll('#line tbody tr')].some(
            (tr) => tr.cells[4].textContent === 'set input_v_ab 231')""", timeout=10,
                           what="a new command on the page")
        dropped = len([line for line in ups.errors if "dropped" in line])
        check(row and dropped == 0,
              f"a page opened past what is kept (100 of 251 events) goes live and stays so; "
              f"streams dropped: {dropped}")
    finally:
        ups.stop()


def thousand_rounds(browser, build, tmp, shots):
    # The rounds paced as a real unit paces them: each reply 3 ms after its
    # request, a round every 15 ms or so.
    healthy = os.path.join(tmp, "healthy.json")
    line = os.path.join(tmp, "paced")
    ups = Program([os.path.join(build, "vx40-ups"), "--pty", "--link", line, "--scenario", healthy,
                   "--reply-delay", "3", "--quiet", "--serve", "0"], wait_for=line)
    bench = Program([os.path.join(build, "vx40-bench"), "--port", line, "--interval", "0",
                     "--rounds", "1000", "--quiet", "--hold", "--serve", "0"])
    try:
        browser.open(bench.url + "/")
        browser.wait("document.body.dataset.ready", what="the bench page")
        bench.post("/api/run/start")
        seen, started = [], time.monotonic()
        while time.monotonic() - started < 120:
            n = int(browser.eval("document.body.dataset.rounds || 0"))
            if not seen or seen[-1] != n:
                seen.append(n)
            if n == 1000:
                break
            time.sleep(0.1)
        drawn = json.loads(browser.eval("document.body.dataset.drawn"))
        errors = browser.eval("document.body.dataset.errors || ''")
        on_the_way = [n for n in seen if 0 < n < 1000]
        check(seen[-1] == 1000 and len(on_the_way) >= 3,
              f"the charts follow 1,000 rounds as they arrive: drawn at {len(on_the_way)} counts "
              f"on the way ({', '.join(map(str, on_the_way[:6]))}, ...) in "
              f"{time.monotonic() - started:.1f} s")
        check(len(drawn["rounds"]) == 1000 and all(s == 0 for _, s in drawn["rounds"]) and not errors,
              f"every round drawn at the end: {len(drawn['rounds'])} columns, all completed; "
              f"script errors: {errors or 'none'}")
        browser.screenshot(os.path.join(shots, "live-bench.png"))
    finally:
        status, out, _ = bench.stop()
        ups.stop()
        check(status == 0, f"a held bench stopped after its run: exit {status} (the run's own)")


# vx40-conform's page: four short cases against the bench (its time-out
# 1 s, no gap between rounds), one of them judged by a check wrong on
# purpose, so that a fail and its line show; marked against an earlier record.
CONFORM_PROFILE = {"profile": 1, "name": "the bench with --timeout 1 --interval 0",
                   "reply_timeout_ms": 1000, "round_gap_ms": 0}
CONFORM_CASES = [
    {"id": "healthy", "title": "clean rounds", "checks": [{"check": "recovers", "clean_rounds": 2}]},
    {"id": "lost-46", "title": "the reply to 2A46 lost",
     "stimulus": {"request": "46", "fault": "drop"},
     "checks": [{"check": "next_request", "after": "lost"}, {"check": "repeats"},
                {"check": "recovers", "clean_rounds": 2}]},
    {"id": "lost-43-taken", "title": "a lost 2A43 judged as if taken (wrong on purpose: fails)",
     "stimulus": {"request": "43", "fault": "drop"},
     "checks": [{"check": "next_request", "after": "accepted"}, {"check": "recovers"}]},
    {"id": "silent-3s", "title": "the unit silent for 3 s",
     "stimulus": {"silent": {"seconds": 3}},
     "checks": [{"check": "polls_during"}, {"check": "recovers", "clean_rounds": 2}]},
]
# The earlier run, and each case's mark against it.
CONFORM_BEFORE = {"healthy": "pass", "lost-43-taken": "pass", "silent-3s": "fail", "gone": "pass"}
CONFORM_MARKS = {"healthy": "still passing", "lost-46": "new", "lost-43-taken": "newly failing",
                 "silent-3s": "fixed"}


def page_rows(browser):
    return browser.eval("""[...document.querySelectorAll('#cases tr.case')].map((tr) => ({
        id: tr.dataset.case, state: tr.dataset.state, verdict: tr.dataset.verdict || null,
        mark: tr.cells[3].textContent,
        figures: [...tr.cells[6].querySelectorAll('.fig')].map((f) => ({check: f.dataset.check,
          figure: f.querySelector('.figure').textContent, window: !!f.querySelector('.window'),
          measured: !!f.querySelector('.measured')})),
        line: tr.nextElementSibling.hidden ? null : tr.nextElementSibling.textContent}))""")


def conform_page(browser, build, tmp, shots):
    files = {"catalogue.json": {"catalogue": 1, "name": "short cases", "cases": CONFORM_CASES},
             "profile.json": CONFORM_PROFILE,
             "before.json": {"report": 1, "cases": [{"id": i, "verdict": v}
                                                    for i, v in CONFORM_BEFORE.items()]}}
    for name, content in files.items():
        with open(os.path.join(tmp, name), "w") as f:
            json.dump(content, f)
    line, record = os.path.join(tmp, "conform-line"), os.path.join(tmp, "conform.json")
    conform = Program([os.path.join(build, "vx40-conform"), "--pty", "--link", line,
                       "--catalogue", os.path.join(tmp, "catalogue.json"),
                       "--profile", os.path.join(tmp, "profile.json"),
                       "--baseline", os.path.join(tmp, "before.json"), "--json", record,
                       "--captures", os.path.join(tmp, "captures"), "--line-rate", "--serve", "0"],
                      wait_for=line)
    bench = None
    try:
        browser.open(conform.url + "/")
        browser.wait("document.body.dataset.ready", what="the conformance page")
        before = page_rows(browser)
        check([(r["id"], r["state"]) for r in before] == [(c["id"], "waiting") for c in CONFORM_CASES],
              f"a row a case, each waiting for the host: {[(r['id'], r['state']) for r in before]}")
        bench = subprocess.Popen([os.path.join(build, "vx40-bench"), "--port", line, "--timeout", "1",
                                  "--interval", "0", "--rounds", "100000", "--quiet"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        conform_rows_going(browser, conform)
        conform.proc.wait(timeout=30)  # the run over, the program ends by itself
        status, out, err = conform.stop()
        check(status == 1, f"vx40-conform's exit: {status} (a case failed)\n{err[-300:]}")
        conform_rows_ended(browser, json.load(open(record)), out)
        browser.screenshot(os.path.join(shots, "live-conform.png"))
    finally:
        if bench is not None:
            bench.send_signal(signal.SIGTERM)
            bench.wait(timeout=10)
        conform.stop()


def conform_rows_going(browser, conform):
    """The rows' states as the page shows them, looked at until the run is
    over, and the API looked at once in the middle of the run."""
    seen, started, api = [], time.monotonic(), None
    while time.monotonic() - started < 60:
        states = tuple(r["state"] for r in page_rows(browser))
        if not seen or seen[-1] != states:
            seen.append(states)
        if api is None and "ended" in states and "waiting" in states:
            # The API in the middle of the run: the record as it stands
            # (read first), the cases' states after it.
            api = (conform.get("/api/record")[1], conform.get("/api")[1])
        if browser.eval("document.body.dataset.over || ''"):
            break
        time.sleep(0.05)
    for i, c in enumerate(CONFORM_CASES):
        check(any(s[i] == "running" for s in seen),
              f"{c['id']}: seen running on the page")
    # Each case ended on the page while a later one still waited or ran.
    live = [i for i in range(len(CONFORM_CASES) - 1)
            if any(s[i] == "ended" and "ended" not in s[i + 1:] and
                   any(t != "ended" for t in s[i + 1:]) for s in seen)]
    check(live == list(range(len(CONFORM_CASES) - 1)),
          f"rows end as their cases end, the run going on: {len(seen)} states seen, "
          f"cases ended alone {live}")
    record_then, about = api or ({"cases": []}, {"cases": []})
    ended_then = [c["id"] for c in about["cases"] if c["state"] == "ended"]
    check(0 < len(record_then["cases"]) <= len(ended_then) < len(CONFORM_CASES) and
          [c["id"] for c in record_then["cases"]] == ended_then[:len(record_then["cases"])] and
          about["mode"] == "conform" and not about["over"],
          f"the API while the run goes: /api/record holds {len(record_then['cases'])} cases, "
          f"/api says {ended_then} ended; its summary: {about.get('summary')!r}")


def conform_rows_ended(browser, report, out):
    """Each row as the record gives its case; the summary the run's."""
    rec = {c["id"]: c for c in report["cases"]}
    rows = {r["id"]: r for r in page_rows(browser)}
    for c in CONFORM_CASES:
        r, want = rows[c["id"]], rec[c["id"]]
        figures = [(f["check"], f["figure"]) for f in r["figures"]]
        check(r["verdict"] == want["verdict"] and r["mark"] == CONFORM_MARKS[c["id"]] ==
              want["baseline"] and figures == [(k["check"], k["figure"]) for k in want["checks"]],
              f"{c['id']}: {r['verdict']}, {r['mark']}, its figures as the record's: {figures}")
        windows = [f["window"] and f["measured"] for f in r["figures"]]
        timed = [k["window"][1] is not None and k["measured"] is not None for k in want["checks"]]
        check(windows == timed, f"{c['id']}: each timed figure drawn against its window {windows}")
        excerpt = [line for k in want["checks"] if k["verdict"] != "pass" for line in k["excerpt"]]
        check((r["line"] is None) == (want["verdict"] == "pass") and
              all(line in (r["line"] or "") for line in excerpt),
              f"{c['id']}: its line shown {'with' if excerpt else 'for'} "
              f"{len(excerpt)} excerpt lines: {(r['line'] or '')[:80]!r}")
    summary = browser.eval("document.getElementById('sum').textContent")
    check(rec["lost-43-taken"]["verdict"] == "fail" and summary.strip() in out,
          f"the page's summary is the run's: {summary.strip()!r}")
    errors = browser.eval("document.body.dataset.errors || ''")
    check(not errors, f"script errors: {errors or 'none'}")


def main():
    build = sys.argv[1]
    shots = sys.argv[2] if len(sys.argv) > 2 else build
    exe = cdp.chromium()
    if exe is None:
        print("live-browser: skipped: no chromium on the PATH")
        return 77
    try:
        browser = cdp.Browser(exe)
        browser.open("about:blank")
    except (OSError, RuntimeError, TimeoutError) as e:
        print("live-browser: skipped: chromium cannot start:", e)
        return 77
    try:
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "healthy.json"), "w") as f:
                json.dump(HEALTHY, f)
            pages = {"ups": lambda: simulator_page(browser, build, tmp, shots),
                     "tap": lambda: tap_page(browser, build, tmp, shots),
                     "kept": lambda: page_past_what_is_kept(browser, build),
                     "bench": lambda: thousand_rounds(browser, build, tmp, shots),
                     "conform": lambda: conform_page(browser, build, tmp, shots)}
            for name in sys.argv[3:] or pages:
                pages[name]()
    finally:
        browser.close()
    print(f"live-browser: {len(failures)} failed" if failures else
          f"live-browser: all passed; screenshots in {shots}: live-ups.png, live-tap.png, "
          f"live-bench.png, live-bench-bus.png, live-conform.png")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
