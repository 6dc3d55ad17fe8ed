#!/usr/bin/env python3
"""vx40-ups's reply latency on a pseudo-terminal, as a host sees it.

  benchmarks/ups_latency.py BUILD_DIR [REQUESTS]      (default 1000)

Starts the built vx40-ups on a new pseudo-terminal (a steady UPS, no
--line-rate), opens its host side raw, and sends 2A/41 requests one at a
time: the latency is from the write of a request's last character to the
read of the reply's first. Measured twice: with nothing else, and with its
control interface busy (--serve: ten event streams open and read, and a
hundred commands a second given through the API). Prints the median, the
99th percentile and the worst of each, in milliseconds; the target is a
99th percentile under 5 ms. A benchmark, not a test: exit 0 when it ran, 2
when it could not.
"""
import http.client
import json
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

REQUEST = b"~21012A410000FDA4\r"
STREAMS = 10
COMMANDS_PER_SECOND = 100


def measure(fd, count, every=0.0):
    """Each request's latency; `every` seconds from one request to the next
    (0: each as soon as the last reply came)."""
    samples = []
    start = time.monotonic()
    for i in range(count):
        time.sleep(max(0.0, start + i * every - time.monotonic()))
        os.write(fd, REQUEST)
        sent = time.perf_counter()
        ready, _, _ = select.select([fd], [], [], 2.0)
        if not ready:
            raise RuntimeError("no reply within 2 s")
        samples.append(time.perf_counter() - sent)
        got = b""
        while not got.endswith(b"\r"):
            got += os.read(fd, 512)
    return sorted(1000 * s for s in samples)


def busy(port, stop, counts):
    """Ten event streams read as they come, and a hundred commands a second."""
    def stream():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        conn.request("GET", "/api/events")
        r = conn.getresponse()
        while not stop.is_set():
            line = r.fp.readline()
            if not line:
                break
            if line.startswith(b"data: "):
                counts["events"] += 1
        conn.close()

    def commands():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        start = time.monotonic()
        while not stop.is_set():
            n = counts["commands"]
            body = json.dumps({"name": "input_v_ca", "value": 200 + n % 20})
            conn.request("POST", "/api/commands/set", body=body,
                         headers={"Content-Type": "application/json"})
            r = conn.getresponse()
            r.read()
            counts["commands"] += 1
            counts["refused"] += r.status != 200
            # paced: the n-th command at n/100 s
            time.sleep(max(0.0, start + (n + 1) / COMMANDS_PER_SECOND - time.monotonic()))
        conn.close()

    threads = [threading.Thread(target=stream, daemon=True) for _ in range(STREAMS)]
    threads.append(threading.Thread(target=commands, daemon=True))
    for t in threads:
        t.start()
    return threads


def run(build, count, serve, tmp):
    scenario = os.path.join(tmp, "steady.json")
    with open(scenario, "w") as f:
        f.write('{"rounds": []}')
    link = os.path.join(tmp, "line")
    argv = [os.path.join(build, "vx40-ups"), "--pty", "--link", link, "--quiet",
            "--scenario", scenario] + (["--serve", "127.0.0.1:0"] if serve else [])
    ups = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    stop, counts, threads = threading.Event(), {"events": 0, "commands": 0, "refused": 0}, []
    try:
        port = int(re.search(r"control: http://127.0.0.1:(\d+)", ups.stdout.readline()).group(1)) \
            if serve else None
        for _ in range(400):
            if os.path.islink(link):
                break
            time.sleep(0.025)
        fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd, termios.TCSANOW)
        if serve:
            threads = busy(port, stop, counts)
            time.sleep(0.5)  # the streams open, the commands going
        started, before = time.monotonic(), dict(counts)
        # Under load the requests are spread (one each 10 ms), so that the
        # commands and the events fall among them.
        ms = measure(fd, count, 0.01 if serve else 0.0)
        seconds = time.monotonic() - started
        counts = {k: counts[k] - before[k] for k in counts}
        os.close(fd)
    finally:
        stop.set()
        ups.send_signal(signal.SIGINT)
        ups.communicate(timeout=10)
        for t in threads:
            t.join(timeout=5)
    return ms, counts, seconds


def describe(ms):
    median = ms[len(ms) // 2]
    p99 = ms[min(len(ms) - 1, (99 * len(ms)) // 100)]
    return f"median {median:.3f} ms, 99th percentile {p99:.3f} ms, worst {ms[-1]:.3f} ms"


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    try:
        with tempfile.TemporaryDirectory() as tmp:
            quiet, _, _ = run(build, count, False, tmp)
        with tempfile.TemporaryDirectory() as tmp:
            loaded, counts, seconds = run(build, count, True, tmp)
    except (RuntimeError, OSError, AttributeError) as e:
        print(f"ups-latency: could not measure: {e}", file=sys.stderr)
        return 2
    print(f"ups-latency: {count} requests on a pseudo-terminal: {describe(quiet)}")
    print(f"ups-latency: with {STREAMS} event streams and {counts['commands'] / seconds:.0f} "
          f"commands/s ({counts['commands']} commands, {counts['refused']} refused, "
          f"{counts['events']} events read): {describe(loaded)}")
    print(f"ups-latency: {describe(quiet).replace('percentile ', '')}; busy API "
          f"({STREAMS} streams, {counts['commands'] / seconds:.0f} cmd/s): "
          f"{describe(loaded).replace('percentile ', '')} (target: 99th under 5 ms)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
