#!/usr/bin/env python3
"""Sessions made at random, each ended at a random moment, and what they left.

Each session: a bus of 1 to 3 simulated units (vx40-ups), each with a random
script of faults (drops, short replies, spoiled checksums, late replies,
noise, replies in pieces, another unit's address) and sometimes a reply
delay or the line's own pace; the bench as the host, through the tap or not;
a relay of our own between the host and the rest, reading the line on its
own to count requests and replies. At a random moment SIGINT or kill -9 goes
to a random one of the programs, then the rest are stopped with SIGINT.

Checked for every session:
- each recording written (the bench's, one per device; the tap's, one per
  unit) replays through `vx40-bench --replay` with exit 0, to the rounds the
  host completed: every round the replay gives equals the host's round, and
  it gives them all (one fewer or more only where the host, or the tap, was
  killed between writing its round and its recording's; a tap that ended
  before the host, its UPS side gone, has the rounds up to its end);
- served back by `vx40-ups --replay` to a host polling it, with exit 0, the
  host polls as many rounds with no departure from the recording;
- every summary of a program stopped by SIGINT adds up and equals what the
  relay counted: requests, replies, the tap's replies passed.

Usage: sessions_property.py BUILD [--sessions N] [--seed S] [--jobs J]
A failure names its session's seed: `--seed S --sessions 1` runs it again.
"""

import argparse
import concurrent.futures
import json
import os
import random
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TIMEOUT_S = 1  # the host's reply timeout, the tap's too


class Relay(threading.Thread):
    """A pseudo-terminal for the host, every character passed on to the
    upstream line and back; whole frames (~ to CR) counted each way."""

    def __init__(self, upstream, link):
        super().__init__(daemon=True)
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        os.symlink(os.ttyname(self.slave), link)
        self.up = os.open(upstream, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.up)
        self.requests = {}  # ADR -> whole request frames from the host
        self.replies = 0  # whole frames from upstream
        self.partial = [b"", b""]
        self.done = threading.Event()
        self.start()

    def count(self, side, data):
        buf = self.partial[side] + data
        while True:
            start = buf.find(b"~")
            if start < 0:
                buf = b""
                break
            end = buf.find(b"\r", start)
            if end < 0:
                buf = buf[start:]
                break
            frame = buf[start:end]
            # A frame restarts at a later SOI (noise before it).
            frame = frame[frame.rfind(b"~"):]
            if side == 0:
                adr = frame[3:5].decode("ascii", "replace")
                self.requests[adr] = self.requests.get(adr, 0) + 1
            else:
                self.replies += 1
            buf = buf[end + 1:]
        self.partial[side] = buf

    def run(self):
        up_open = True
        while not self.done.is_set():
            fds = [self.master] + ([self.up] if up_open else [])
            ready, _, _ = select.select(fds, [], [], 0.05)
            for fd in ready:
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    data = b""
                if fd == self.up and not data:
                    up_open = False  # the other side is gone
                    continue
                if fd == self.master and data:
                    self.count(0, data)
                    if up_open:
                        try:
                            os.write(self.up, data)
                        except OSError:
                            up_open = False
                elif fd == self.up:
                    self.count(1, data)
                    os.write(self.master, data)

    def stop(self):
        self.done.set()
        self.join()
        for fd in (self.master, self.slave, self.up):
            os.close(fd)


def scenario(rng, rounds):
    """A script of random faults, one in about three requests."""
    kinds = [
        lambda: {"drop": ["4" + rng.choice("1346")]},
        lambda: {"short": {"44": rng.choice([0, 4, 20])}},
        lambda: {"wire": {"4" + rng.choice("1346"): {"chksum": True}}},
        lambda: {"wire": {"4" + rng.choice("1346"): {"lchksum": True}}},
        lambda: {"wire": {"4" + rng.choice("1346"): {"late": rng.choice([True, 1200, 1500])}}},
        lambda: {"wire": {"4" + rng.choice("1346"): {"noise": "\u0001garbage~12"}}},
        lambda: {"wire": {"4" + rng.choice("1346"): {"chunk": rng.choice([1, 5, 30])}}},
        lambda: {"wire": {"4" + rng.choice("1346"): {"adr": rng.randrange(256)}}},
        lambda: {"wire": {"4" + rng.choice("1346"): {"rtn": rng.randrange(1, 256)}}},
        lambda: {"status": {"inverter": rng.choice(["fault", "normal"])}},
        lambda: {},
        lambda: {},
    ]
    return {
        "ups": {"analog": [220.5, 221, 219.75, 230, 229.875, 230.125, 12.5, 12.25, 11.75]},
        "rounds": [rng.choice(kinds)() for _ in range(rounds)],
    }


def make_session(seed):
    rng = random.Random(seed)
    units = ["%02X" % a for a in rng.sample(range(1, 8), rng.randint(1, 3))]
    return {
        "seed": seed,
        "units": units,
        "scripts": {u: scenario(rng, rng.randint(1, 6)) for u in units},
        "timing": rng.choice(["", "", "--reply-delay 0..40", "--line-rate", "--char-gap 1"]),
        "tap": rng.random() < 0.5,
        "rounds": rng.randint(2, 6),
        "stop_at": rng.uniform(0.2, 4.0),
        "signal": rng.choice([signal.SIGINT, signal.SIGKILL]),
        "victim": rng.choice(["bench", "ups", "tap"]),
    }


def wait_for(path, proc, what, limit=10.0):
    end = time.monotonic() + limit
    while not os.path.exists(path):
        if proc.poll() is not None or time.monotonic() > end:
            raise RuntimeError(what + " did not start: " + read(proc.out_path))
        time.sleep(0.01)


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def start(cmd, out_path, stdin=subprocess.DEVNULL):
    with open(out_path, "w") as out:
        p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, stdin=stdin)
    p.out_path = out_path
    return p


def stop(proc, sig=signal.SIGINT, limit=20.0):
    if proc.poll() is None:
        proc.send_signal(sig)
    try:
        return proc.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return "hung"


def rounds_of(path):
    out = []
    for line in read(path).splitlines():
        try:
            out.append(json.loads(line))
        except ValueError:
            pass  # a line that is not a round's (a run killed mid-line)
    return out


def seen(r):
    """A round as the host had it, without its times."""
    r = dict(r)
    for k in ("clock", "frames"):
        r.pop(k, None)
    if isinstance(r.get("record"), str):
        r["record"] = r["record"][:-14]
    return json.dumps(r, sort_keys=True)


def ups_counts(text):
    m = re.search(r"vx40-ups: (\d+) requests, (\d+) answered, (\d+) faults, (\d+) not for it"
                  r"(?:, (\d+) unanswered)?(?:, (\d+) replies not sent whole)?", text)
    return None if m is None else [int(g or 0) for g in m.groups()]


def tap_counts(text):
    m = re.search(r"vx40-ups: tap: (\d+) requests, (\d+) replies passed, (\d+) changed, "
                  r"(\d+) timeouts", text)
    return None if m is None else [int(g) for g in m.groups()]


def run_session(build, s, work):
    procs = {}
    try:
        return session_run(build, s, work, procs)
    finally:
        for p in procs.values():  # none is left behind, whatever failed
            if p.poll() is None:
                p.kill()
                p.wait()


def session_run(build, s, work, procs):
    """Runs one session; returns its faults (empty when all held) and the
    recordings it left, with the host rounds each is to replay to."""
    faults = []
    ups_bin, bench_bin = os.path.join(build, "vx40-ups"), os.path.join(build, "vx40-bench")
    unit_args = []
    for u in s["units"]:
        path = os.path.join(work, "s-%s.json" % u)
        with open(path, "w") as f:
            json.dump(s["scripts"][u], f)
        unit_args += ["--unit", "%s:%s" % (u, path)]
    ups = start([ups_bin, "--pty", "--link", work + "/ups.link", "--quiet"] + unit_args +
                s["timing"].split(), work + "/ups.out")
    procs["ups"] = ups
    wait_for(work + "/ups.link", ups, "vx40-ups")
    upstream = work + "/ups.link"
    settings = os.path.join(ROOT, "examples", "settings.json")
    if s["tap"]:
        # Each unit its recording and identifier, as the bench's --device has.
        unit_opts = [a for u in s["units"] for a in ("--unit", u)]
        tap = start([ups_bin, "--tap", "pty", upstream, "--link", work + "/tap.link", "--quiet",
                     "--timeout", str(TIMEOUT_S), "--settings", settings,
                     "--record", work + "/tap.rec"] + unit_opts,
                    work + "/tap.out", stdin=subprocess.PIPE)
        procs["tap"] = tap
        wait_for(work + "/tap.link", tap, "the tap")
        upstream = work + "/tap.link"
    relay = Relay(upstream, work + "/host.link")
    devices = [a for u in s["units"] for a in ("--device", u)]
    bench = start([bench_bin, "--port", work + "/host.link", "--timeout", str(TIMEOUT_S),
                   "--interval", "0", "--rounds", str(s["rounds"]), "--json",
                   work + "/host.jsonl", "--record", work + "/host.rec"] + devices,
                  work + "/bench.out")
    procs["bench"] = bench
    victim = s["victim"] if s["victim"] in procs else "bench"
    time.sleep(s["stop_at"])
    # The counts compare when the host was done before the rest stopped.
    host_first = victim == "bench" or bench.poll() is not None
    ended = {}
    killed = procs[victim].poll() is None and s["signal"] == signal.SIGKILL
    ended[victim] = stop(procs[victim], s["signal"])
    time.sleep(0.2)
    for name in ("bench", "tap", "ups"):
        if name in procs and name not in ended:
            ended[name] = stop(procs[name])
    relay.stop()
    killed_name = victim if killed else None
    for name, status in ended.items():
        ok = {"bench": (0, 130), "tap": (130, 4), "ups": (130,)}[name]
        if name != killed_name and status not in ok:
            faults.append("%s ended with %s: %s" % (name, status, read(procs[name].out_path)[-800:]))
    if host_first:
        check_counts(procs, killed_name, relay, faults)
    return faults, recordings(s, work, killed_name, host_first)


def check_counts(procs, killed, relay, faults):
    requests = sum(relay.requests.values())
    if "tap" in procs and killed != "tap":
        t = tap_counts(read(procs["tap"].out_path))
        if t is None:
            faults.append("the tap's summary is missing")
        elif t[0] != requests or t[1] != relay.replies or t[2] != 0:
            faults.append("the tap counted %s; the line had %d requests, %d replies"
                          % (t, requests, relay.replies))
    if killed in ("ups", "tap"):
        return  # no summary; or what reached the simulator is not what the relay passed
    u = ups_counts(read(procs["ups"].out_path))
    if u is None:
        faults.append("the simulator's summary is missing")
        return
    req, answered, _, not_for_it, unanswered, not_whole = u
    if req != answered + unanswered + not_whole + not_for_it:
        faults.append("the simulator's counts do not add up: %s" % u)
    if req != requests or answered != relay.replies or not_for_it != 0:
        faults.append("the simulator counted %s; the line had %d requests, %d replies"
                      % (u, requests, relay.replies))


def recordings(s, work, killed, host_first):
    """(recording, host rounds, address, (fewer, more)): each recording
    written, the host's rounds it is to replay to, and how many fewer or
    more rounds it may give: one, either way, where a program was killed
    between writing its round and its recording's; any number fewer from
    a tap that ended before the host (it saw no more)."""
    out = []
    for u in s["units"]:
        host = work + "/host-%s.jsonl" % u  # the bench splits a --device's outputs
        bench_rec = work + "/host-%s.rec" % u
        margin = 1 if killed == "bench" else 0
        out.append((bench_rec, host, u, (margin, margin)))
        if s["tap"]:
            out.append((work + "/tap-%s.rec" % u, host, u, (1 if host_first else 10**6, 1)))
    return out


def check_replays(build, rec, host_rounds_path, adr, tolerance, work, faults):
    if not os.path.exists(rec) or os.path.getsize(rec) == 0:
        if os.path.exists(rec):
            faults.append("%s: empty" % rec)
        return
    # A round a stop cut short is not the host's to replay.
    host = [r for r in rounds_of(host_rounds_path) if not r.get("cut")]
    bench_bin, ups_bin = os.path.join(build, "vx40-bench"), os.path.join(build, "vx40-ups")
    r = subprocess.run([bench_bin, "--replay", rec, "--json", "-"], capture_output=True,
                       text=True, timeout=120)
    if r.returncode != 0:
        faults.append("vx40-bench --replay %s: exit %d: %s" % (rec, r.returncode, r.stderr[-600:]))
        return
    replayed = [json.loads(l) for l in r.stdout.splitlines() if l.startswith("{")]
    if len(replayed) < len(host) - tolerance[0] or len(replayed) > len(host) + tolerance[1]:
        faults.append("%s replays %d rounds; the host completed %d"
                      % (rec, len(replayed), len(host)))
    for i, (a, b) in enumerate(zip(replayed, host)):
        if seen(a) != seen(b):
            keys = sorted(k for k in set(a) | set(b) if seen({k: a.get(k)}) != seen({k: b.get(k)}))
            faults.append("%s round %d: replayed %s, the host had %s" % (
                rec, i + 1, {k: a.get(k) for k in keys}, {k: b.get(k) for k in keys}))
            break
    if not replayed:
        return
    # Served back to a host polling the unit's address.
    link = work + "/served.link"
    served = start([ups_bin, "--pty", "--link", link, "--quiet", "--replay", rec],
                   work + "/served.out")
    try:
        wait_for(link, served, "vx40-ups --replay")
        host_run = subprocess.run(
            [bench_bin, "--port", link, "--timeout", str(TIMEOUT_S), "--interval", "0",
             "--rounds", str(len(replayed)), "--device", adr, "--json", work + "/served.jsonl"],
            capture_output=True, text=True, timeout=300)
    finally:
        status = stop(served)
        os.remove(link) if os.path.lexists(link) else None
    said = read(work + "/served.out")
    if host_run.returncode != 0 or status != 130:
        faults.append("served %s: host exit %d, vx40-ups exit %s: %s %s"
                      % (rec, host_run.returncode, status, host_run.stdout[-400:], said[-400:]))
    elif " 0 departures from the recording" not in said:
        faults.append("served %s: %s" % (rec, said.strip().splitlines()[-1]))
    served_rounds = rounds_of(work + "/served-%s.jsonl" % adr)
    if len(served_rounds) != len(replayed):
        faults.append("served %s: the host polled %d rounds of %d"
                      % (rec, len(served_rounds), len(replayed)))


def one(build, seed):
    s = make_session(seed)
    work = tempfile.mkdtemp(prefix="vx40-session-")
    replays = 0
    try:
        faults, recs = run_session(build, s, work)
        for rec, host, adr, tolerance in recs:
            check_replays(build, rec, host, adr, tolerance, work, faults)
        replays = sum(1 for r in recs if os.path.exists(r[0]) and os.path.getsize(r[0]) > 0)
    except Exception as e:  # a session that could not run is a failure, named by its seed
        faults = ["could not run: %r" % e]
    try:
        if faults:
            kept = work + "-failed"
            shutil.copytree(work, kept, symlinks=True)
            faults.append("files kept in " + kept)
        return s, faults, replays
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build")
    ap.add_argument("--sessions", type=int, default=200)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=3)
    a = ap.parse_args()
    failed = 0
    recordings = 0
    begun = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        futures = [pool.submit(one, a.build, a.seed + i) for i in range(a.sessions)]
        for f in concurrent.futures.as_completed(futures):
            s, faults, replays = f.result()
            recordings += replays
            if faults:
                failed += 1
                print("session seed %d (%s): FAILED" % (s["seed"], json.dumps(
                    {k: v for k, v in s.items() if k != "scripts"})), flush=True)
                for fault in faults:
                    print("  " + fault, flush=True)
    print("sessions: %d sessions (seeds %d..%d), %d recordings replayed twice each, "
          "%d failed, %.0f s" % (a.sessions, a.seed, a.seed + a.sessions - 1, recordings, failed,
                                 time.monotonic() - begun))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
