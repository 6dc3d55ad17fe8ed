#!/usr/bin/env python3
"""An example test harness over the control interface (standard library only).

  python3 examples/harness.py [BUILD_DIR]     (default: build; or the installed tools)

vx40-ups plays a bus of two UPSs on a new pseudo-terminal and vx40-bench
polls both as the host does, each serving its control interface on a Unix
socket. The test arms "inverter fault" on unit 02 through vx40-ups's API,
waits until the host has polled unit 02 twice with the alarm raised, clears
it, and checks the host's reaction through vx40-bench's own API: the alarm
raised and cleared on unit 02 only, every round completed.
"""
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

# The host's inverter fault alarm: its signal and NM id (vx40_5 also
# reports the bypass voltage too low, as NM 08024).
INVERTER_FAULT = ("vx40_5", "08034")


class Api(http.client.HTTPConnection):
    """HTTP over the Unix socket a tool serves on (--serve unix:PATH)."""

    def __init__(self, path):
        super().__init__("localhost", timeout=10)
        self.socket_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(self.socket_path)

    def call(self, method, path, body=None):
        self.request(method, path, body=json.dumps(body) if body is not None else None,
                     headers={"Content-Type": "application/json"})
        r = self.getresponse()
        return r.status, json.loads(r.read())


def start(argv):
    """A tool started with --serve; its API, once its start line names it."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    for line in proc.stdout:
        m = re.search(r"control: unix:(\S+?)[;\s]", line + " ")
        if m:
            return proc, m.group(1)
    raise RuntimeError(f"{argv[0]} did not start: {proc.stderr.read()}")


def program(build, name):
    built = os.path.join(build, name)
    return built if os.path.exists(built) else shutil.which(name) or built


class InverterFault(unittest.TestCase):
    build = "build"

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        bus = os.path.join(self.dir, "bus")
        healthy = os.path.join(self.dir, "healthy.json")  # the demo's values, no script
        with open(healthy, "w") as f:
            json.dump({"ups": {"analog": [220.5, 221, 219.8, 230, 229.9, 230.1, 12.5, 12.25,
                                          11.75]}, "rounds": []}, f)
        self.ups, ups_api = start([program(self.build, "vx40-ups"), "--pty", "--link", bus,
                                   "--unit", "01", "--unit", "02", "--scenario", healthy,
                                   "--quiet",
                                   "--serve", "unix:" + os.path.join(self.dir, "ups.sock")])
        self.bench, bench_api = start([program(self.build, "vx40-bench"), "--port", bus,
                                       "--device", "01", "--device", "02", "--timeout", "1",
                                       "--quiet", "--serve",
                                       "unix:" + os.path.join(self.dir, "bench.sock")])
        self.ups_api, self.bench_api = Api(ups_api), Api(bench_api)

    def tearDown(self):
        self.ups_api.close()
        self.bench_api.close()
        for proc in (self.bench, self.ups):
            proc.send_signal(signal.SIGINT)
            proc.communicate(timeout=30)
        shutil.rmtree(self.dir)

    def rounds(self, unit, since):
        """The host's rounds of `unit` after event `since`: (event, inverter fault raised)."""
        _, rounds = self.bench_api.call("GET", f"/api/rounds?from={since + 1}")
        return [(r["event"], any((a["signal"], a["nm"]) == INVERTER_FAULT and a["active"]
                                 for a in r["alarms"]))
                for r in rounds if r["device"] == "unit " + unit and r["completed"]]

    def wait_rounds(self, unit, since, count, raised):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            seen = [e for e, on in self.rounds(unit, since) if on == raised]
            if len(seen) >= count:
                return seen[-1]
            time.sleep(0.2)
        self.fail(f"unit {unit}: not {count} rounds with the alarm {raised}")

    def test_raised_on_unit_02_and_cleared(self):
        _, about = self.bench_api.call("GET", "/api")
        start = about["next_event"] - 1
        status, said = self.ups_api.call("POST", "/api/units/02/commands/set",
                                         {"name": "inverter", "value": "fault"})
        self.assertEqual(status, 200, said)
        raised = self.wait_rounds("02", start, 2, True)
        status, said = self.ups_api.call("POST", "/api/units/02/commands/set",
                                         {"name": "inverter", "value": "normal"})
        self.assertEqual(status, 200, said)
        cleared = self.wait_rounds("02", raised, 1, False)
        self.assertFalse(any(on for _, on in self.rounds("01", start)), "unit 01 raised it too")
        _, summary = self.bench_api.call("GET", "/api/summary")
        print(f"\nraised by event {raised}, cleared by {cleared}; {summary['summary']}")
        for device in summary["devices"]:
            self.assertIn(" 0 timeouts, 0 frames refused", device["summary"])


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        InverterFault.build = sys.argv.pop(1)
    unittest.main(verbosity=2)
