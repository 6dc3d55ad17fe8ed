#!/usr/bin/env python3
"""A small host of the tests' own, on a serial line: rounds of 2A41, 2A43,
2A44, 2A46 to one unit or to each unit of a bus in turn, as a host's
protocol layer sends them, with its own time-out, retries and pacing, and
its own ways of going wrong on purpose.

  tiny_host.py PORT [--timeout S] [--gap S] [--retries N] [--units 01,02,...]
               [--stop-after-timeouts N] [--after-lost new_round|next_request]
               [--skip-after-timeout]

A round is each unit's part in turn (a lost or refused reply ends the
unit's part, the next unit's follows), then the gap.
--stop-after-timeouts N: after N requests of a unit in a row got no reply,
it stops asking anything for good (a host that gives a silent unit up).
--skip-after-timeout: a unit's time-out ends the whole round: the units
after it are skipped until the next round (a host wrong on a bus). It runs
until killed.
"""

import argparse
import os
import select
import sys
import termios
import time
import tty

REQUESTS = [0x41, 0x43, 0x44, 0x46]


def frame(ver, adr, cid1, cid2):
    """A request frame: SOI, the header in hex, LENGTH 0000, CHKSUM, CR."""
    body = "%02X%02X%02X%02X0000" % (ver, adr, cid1, cid2)
    chksum = (-sum(body.encode())) & 0xFFFF
    return ("~%s%04X\r" % (body, chksum)).encode()


def good_reply(text, adr):
    """A reply this host takes: its CHKSUM right, from the unit, RTN 00."""
    if not text.startswith(b"~") or len(text) < 18:
        return False
    body = text[1:-5]
    if (-sum(body)) & 0xFFFF != int(text[-5:-1], 16):
        return False
    return int(body[2:4], 16) == adr and body[6:8] == b"00"


class Line:
    def __init__(self, port):
        self.fd = os.open(port, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        attrs = termios.tcgetattr(self.fd)
        attrs[4] = attrs[5] = termios.B4800
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)
        self.buf = b""

    def ask(self, request, timeout):
        """Sends the request; the first frame that comes within `timeout`
        (other than the request heard back), or None."""
        self.buf = b""  # what came before the request answers nothing
        os.write(self.fd, request)
        deadline = time.monotonic() + timeout
        while True:
            start = self.buf.find(b"~")
            end = self.buf.find(b"\r", start) if start >= 0 else -1
            if end >= 0:
                got = self.buf[start:end + 1]
                self.buf = self.buf[end + 1:]
                if got != request:
                    return got
                continue
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                self.buf += os.read(self.fd, 512)


def unit_part(line, args, adr, lost_in_a_row):
    """The unit's part of a round: "ok", "lost" (a time-out ended it) or
    "refused" (a reply it refuses ended it)."""
    for k, cid2 in enumerate(REQUESTS):
        request = frame(0x21, adr, 0x2A, cid2)
        reply = None
        for _ in range(1 + args.retries):
            reply = line.ask(request, args.timeout)
            if reply is not None:
                break
        if reply is None:
            lost_in_a_row[adr] = lost_in_a_row.get(adr, 0) + 1
            if args.stop_after_timeouts and lost_in_a_row[adr] >= args.stop_after_timeouts:
                while True:  # given up: it asks nothing more
                    time.sleep(3600)
            if args.after_lost == "next_request" and k + 1 < len(REQUESTS):
                continue
            return "lost"
        lost_in_a_row[adr] = 0
        if not good_reply(reply, adr):
            return "refused"
    return "ok"


def run(args):
    line = Line(args.port)
    units = [int(u, 16) for u in args.units.split(",")]
    lost_in_a_row = {}
    while True:
        for adr in units:
            if unit_part(line, args, adr, lost_in_a_row) == "lost" and args.skip_after_timeout:
                break  # the units after it skipped until the next round
        time.sleep(args.gap)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("port")
    p.add_argument("--timeout", type=float, default=2.0)
    p.add_argument("--gap", type=float, default=1.0)
    p.add_argument("--retries", type=int, default=0)
    p.add_argument("--stop-after-timeouts", type=int, default=0)
    p.add_argument("--after-lost", default="new_round")
    p.add_argument("--units", default="01")
    p.add_argument("--skip-after-timeout", action="store_true")
    try:
        run(p.parse_args())
    except (OSError, KeyboardInterrupt):
        return 0  # the line went away, or stopped


if __name__ == "__main__":
    sys.exit(main())
