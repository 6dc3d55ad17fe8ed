#!/usr/bin/env python3
"""vx40-ups's and vx40-bench's control interface (--serve) as a client
meets it.

  tests/control_api.py BUILD_DIR

Against vx40-ups serving a bus of two units: every bad request of a table
is refused with its status and its reason, and nothing changes; a command
given through the interface answers as the same typed command does (the
one table); a client streaming events from a command's own event misses
nothing after it; a scenario is loaded, stopped, stepped and started, and
the bench polling the line sees each. Then what keeps it safe: a token off
loopback (refused without), a Unix socket of mode 0600, the clients'
limit, a client that never reads (dropped and said, the line and the
other streams going on). Exit 0 passed, 1 failed.
"""
import json
import os
import re
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from control_support import Events, Program, connection, request, wait_until  # noqa: E402

failures = []


def check(cond, what):
    print(("ok:   " if cond else "FAIL: ") + what)
    if not cond:
        failures.append(what)


JSON = {"Content-Type": "application/json"}
# (what, method, path, body sent as it is, headers, status, words of the reason)
BAD_REQUESTS = [
    ("malformed JSON", "POST", "/api/units/02/commands/set", b'{"name": "inverter",', JSON, 400,
     "not JSON"),
    ("oversized body", "POST", "/api/units/02/commands/set",
     b'{"name": "' + b"x" * 70000 + b'"}', JSON, 413, "over 65536 bytes"),
    ("unknown command", "POST", "/api/units/02/commands/explode", b"{}", JSON, 404,
     "not a command"),
    ("unknown unit", "POST", "/api/units/07/commands/set",
     b'{"name": "inverter", "value": "fault"}', JSON, 404, "no unit at 07"),
    ("wrong type", "POST", "/api/units/02/commands/set", b'{"name": {"a": 1}, "value": "fault"}',
     JSON, 400, "expected a text without spaces"),
    ("a list where one is taken", "POST", "/api/units/02/commands/set",
     b'{"name": ["inverter"], "value": "fault"}', JSON, 400, "expected a text"),
    ("words with a space", "POST", "/api/units/02/commands/set",
     b'{"name": "inverter fault", "value": "x"}', JSON, 400, "without spaces"),
    ("unknown field", "POST", "/api/units/02/commands/drop", b'{"cid": "44", "when": 1}', JSON,
     400, 'unknown field "when"'),
    ("missing field", "POST", "/api/units/02/commands/set", b'{"name": "inverter"}', JSON, 400,
     '"value" is missing'),
    ("a body that is no object", "POST", "/api/units/02/commands/silent", b"[30]", JSON, 400,
     "must be a JSON object"),
    ("a body that is not JSON by its type", "POST", "/api/units/02/commands/silent",
     b'{"seconds": 30}', {"Content-Type": "text/plain"}, 415, "must be JSON"),
    ("refused by the command's rules", "POST", "/api/units/02/commands/set",
     b'{"name": "inverter", "value": "melted"}', JSON, 422, "refused:"),
    ("a value out of range", "POST", "/api/units/02/commands/silent", b'{"seconds": 90000}', JSON,
     422, "0..86400"),
    ("a bare command on a bus", "POST", "/api/commands/set",
     b'{"name": "inverter", "value": "fault"}', JSON, 422, "say which"),
    ("a scenario that does not parse", "PUT", "/api/units/02/scenario", b'{"rounds": 5}', JSON, 400,
     "scenario:"),
    ("a method the resource has not", "GET", "/api/units/02/commands/set", None, {}, 405,
     "use POST"),
    ("a resource there is not", "GET", "/api/nothing", None, {}, 404, "no such resource"),
    ("a page of another site (DNS rebinding)", "GET", "/api/units", None, {"Host": "evil.example"},
     403, "this machine only"),
    ("a header over the limit", "GET", "/api/units", None, {"X-Pad": "y" * 9000}, 431, "too large"),
    ("an event stream from no number", "GET", "/api/events?from=abc", None, {}, 400, "from:"),
    ("a reconnecting stream from no number", "GET", "/api/events", None,
     {"Last-Event-ID": "abc"}, 400, "Last-Event-ID: expected an event number"),
    ("a key given twice", "POST", "/api/units/02/commands/set",
     b'{"name": "output_a_c", "value": 1, "name": "output_a_b"}', JSON, 400, "Duplicate key"),
    ("bytes that are no UTF-8", "POST", "/api/units/02/commands/set",
     b'{"name": "inverter", "value": "\xff\xfe"}', JSON, 400, "printable UTF-8"),
    ("a control character", "POST", "/api/units/02/commands/set",
     b'{"name": "inverter", "value": "\\u001b[2J"}', JSON, 400, "printable UTF-8"),
    ("a type that only begins as JSON", "POST", "/api/units/02/commands/silent",
     b'{"seconds": 30}', {"Content-Type": "application/jsonx"}, 415, "must be JSON"),
    ("no body and no type (a page of another site's fetch)", "POST", "/api/commands/status", None,
     {}, 415, "with or without a body"),
    ("two Host headers", "GET", "/api/units", None, [("Host", "127.0.0.1"), ("Host", "evil")],
     400, "more than one Host"),
    ("no Host header", "GET", "/api/units", None, [("Host", None)], 400, "names its Host"),
    ("a body nested past what is read", "POST", "/api/units/02/commands/set",
     b"[" * 2000 + b"]" * 2000, JSON, 400, "not JSON"),
    ("an overlong UTF-8 sequence", "POST", "/api/units/02/commands/set",
     b'{"name": "inverter", "value": "\xc0\xaf"}', JSON, 400, "printable UTF-8"),
    ("a text turned right to left", "POST", "/api/units/02/commands/set",
     b'{"name": "inverter", "value": "\xe2\x80\xaefault"}', JSON, 400, "printable UTF-8"),
    ("a space of another kind", "POST", "/api/units/02/commands/set",
     b'{"name": "inverter", "value": "fa\xc2\xa0ult"}', JSON, 400, "printable UTF-8"),
    ("a scenario file over the limit (BIG)", "POST", "/api/units/02/commands/scenario", None, JSON,
     422, "a scenario loaded while serving is at most 1048576"),
    ("a scenario load that would wait for ever (a FIFO)", "POST", "/api/units/02/commands/scenario",
     None, JSON, 422, "not a regular file"),
]
# Host headers: a loopback name or address, with a port or none, and
# nothing that only begins like one.
HOSTS = [("localhost:8040", 200), ("LOCALHOST", 200), ("127.0.0.1", 200), ("127.1.2.3:80", 200),
         ("[::1]:8040", 200), ("[::1]", 200), ("127.0.0.1.attacker.example:8040", 403),
         ("127.attacker.example", 403), ("127.0.0.1evil", 403), ("[::1].attacker.example", 403),
         ("localhost.attacker.example", 403), ("[::1", 403), ("localhost:http", 403),
         ("evil.example", 403)]

# A word's characters by their Unicode general category: controls (Cc),
# format characters (Cf: invisible, or turning a text's direction), and space,
# line and paragraph separators (Zs, Zl, Zp) are refused wherever they stand
# in a word; their neighbours of every other kind are taken as typed.
WORD_CHARACTERS = [
    # (code point, its category, refused)
    (0x09, "Cc", True), (0x7F, "Cc", True), (0x85, "Cc", True), (0x9F, "Cc", True),
    (0xAD, "Cf", True), (0x600, "Cf", True), (0x61C, "Cf", True), (0x6DD, "Cf", True),
    (0x180E, "Cf", True), (0x200B, "Cf", True), (0x200C, "Cf", True), (0x200D, "Cf", True),
    (0x200E, "Cf", True), (0x200F, "Cf", True), (0x202A, "Cf", True), (0x202E, "Cf", True),
    (0x2060, "Cf", True), (0x2061, "Cf", True), (0x2066, "Cf", True), (0x2069, "Cf", True),
    (0xFEFF, "Cf", True), (0xFFF9, "Cf", True), (0x110BD, "Cf", True), (0x1D173, "Cf", True),
    (0xE0001, "Cf", True), (0xE0020, "Cf", True),
    (0x20, "Zs", True), (0xA0, "Zs", True), (0x1680, "Zs", True), (0x2000, "Zs", True),
    (0x2007, "Zs", True), (0x200A, "Zs", True), (0x202F, "Zs", True), (0x205F, "Zs", True),
    (0x3000, "Zs", True), (0x2028, "Zl", True), (0x2029, "Zp", True),
    (0x7E, "Sm", False), (0xA1, "Po", False), (0xAC, "Sm", False), (0xAE, "So", False),
    (0xE9, "Ll", False), (0x301, "Mn", False), (0x3A9, "Lu", False), (0x416, "Lu", False),
    (0x5D0, "Lo", False), (0x61B, "Po", False), (0x628, "Lo", False), (0xE01, "Lo", False),
    (0x1820, "Lo", False), (0x2010, "Pd", False), (0x2011, "Pd", False), (0x2030, "Po", False),
    (0x205E, "Po", False), (0x20AC, "Sc", False), (0x26A1, "So", False), (0x3001, "Po", False),
    (0x4E2D, "Lo", False), (0xAC00, "Lo", False), (0xFE0F, "Mn", False), (0xFFFC, "So", False),
    (0xFFFD, "So", False), (0x1F50B, "So", False), (0x1F600, "So", False),
    (0x20000, "Lo", False),
]

# Typed and given through the interface: the same answer, word for word.
SAME_ANSWER = ["02 set input_v_ab 181", "02 set wiring 7", "02 drop 99", "02 fault 44 rtn=999",
               "02 silent soon", "02 scenario jump", "02 scenario load /nonexistent.json",
               "01 set no_such_value 1", "status"]


def api_form(line):
    """A typed line as the interface's path and body."""
    words = line.split()
    unit = words.pop(0) if len(words[0]) == 2 and words[0] != "44" and words[0].isalnum() and \
        words[0] not in ("ok",) and len(words) > 1 else None
    verb, args = words[0], words[1:]
    fields = {"set": ["name", "value"], "drop": ["cid"], "fault": ["cid", "kind"],
              "silent": ["seconds"], "scenario": ["action", "file"], "status": []}[verb]
    body = {}
    for i, name in enumerate(fields):
        if i < len(args):
            body[name] = args[i:] if name == "kind" else args[i]
    path = f"/api/units/{unit}/commands/{verb}" if unit else f"/api/commands/{verb}"
    return path, body


def settled(units):
    """The units' state, faults armed and scripts: what a command changes (not
    the rounds the host polls meanwhile)."""
    return [{"unit": u["unit"], "state": u["state"], "armed": u["armed"],
             "script": {k: u["script"][k] for k in ("source", "rounds", "stopped")}} for u in units]


# The tree's description's paths with their parameters filled, and bodies,
# for requests that change nothing: a verb that only reads, a scenario that
# does not parse, a step refused while the rounds go on.
FILLED = {"{unit}": "02", "{verb}": "status", "{action}": "step"}
BODIES = {"put": b'{"rounds": 5}', "post": b"{}"}
ASSET = re.compile(r'(?:src|href)="([^"?#:]+)"')  # a page's files, at / or beside it


def tree_description():
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "control",
                           "openapi.json")) as f:
        return json.load(f)


def described(programs):
    """Each program describes exactly what it serves: every path and method of
    its description answers (none is "no such resource"), every other one of
    the tree's description is no resource there, each as the tree says it,
    and the page it serves loads only described paths."""
    tree = tree_description()
    for name, p in programs:
        status, served = p.get("/openapi.json")
        check(status == 200 and served.get("openapi", "").startswith("3."),
              f"{name}: the description at /openapi.json: {status}")
        paths = served.get("paths", {})
        for path, methods in tree["paths"].items():
            concrete = path
            for key, value in FILLED.items():
                concrete = concrete.replace(key, value)
            for method in methods:
                mine = methods[method] == paths.get(path, {}).get(method)
                if method == "get" and path == "/api/events":
                    events = Events(p.url, "?from=0")
                    got, reason = events.status, ""
                    events.close()
                else:
                    got, answer = request(p.url, method.upper(), concrete,
                                          raw=BODIES.get(method), headers=None if method == "get"
                                          else {"Content-Type": "application/json"})
                    reason = answer.get("error", "") if isinstance(answer, dict) else ""
                if mine:  # answered, whatever the answer
                    ok = got != 405 and not (got == 404 and "no such resource" in reason)
                elif path in paths:  # the path's other methods only
                    ok = got == 405
                else:
                    ok = got == 404 and "no such resource" in reason
                check(ok, f"{name}: {method.upper()} {concrete}: "
                      f"{'described' if mine else 'not described'}, answers {got} {reason[:50]!r}")
        check(set(paths) <= set(tree["paths"]), f"{name}: every path described is the tree's")
        status, page = p.get("/")
        assets = ["/" + a.lstrip("/") for a in ASSET.findall(page)] if status == 200 else []
        check(status == 200 and all("get" in paths.get(a, {}) and p.get(a)[0] == 200
                                    for a in assets),
              f"{name}: what its page loads is described and served: {assets}")


def bad_requests(ups, fifo, big):
    before = settled(ups.get("/api/units")[1])
    for what, method, path, raw, headers, status, words in BAD_REQUESTS:
        if "FIFO" in what or "BIG" in what:
            raw = json.dumps({"action": "load", "file": fifo if "FIFO" in what else big}).encode()
        got, body = request(ups.url, method, path, raw=raw, headers=headers)
        reason = body.get("error", "") if isinstance(body, dict) else str(body)
        check(got == status and words in reason,
              f"{what}: {method} {path} -> {got} {reason[:90]!r} (expected {status}, {words!r})")
    for host, status in HOSTS:
        got, body = ups.get("/api/units", headers={"Host": host})
        check(got == status, f"Host {host}: {got} (expected {status})")
    got, body = request(ups.url, "POST", "/api/commands/status", raw=b"",
                        headers={"Content-Type": "APPLICATION/JSON; charset=utf-8"})
    check(got == 200, f"a media type in capitals, with a parameter: {got}")
    conn = connection(ups.url)
    conn.request("GET", "/api/units/02/commands/set")
    r = conn.getresponse()
    r.read()
    check(r.status == 405 and r.getheader("Allow") == "POST", f"405 says Allow: {r.getheader('Allow')}")
    conn.close()
    after = settled(ups.get("/api/units")[1])
    check(before == after, "nothing changed by the refused requests" +
          ("" if before == after else f": {before} then {after}"))


def word_characters(ups):
    """Each character of the table inside a word: refused as no word, or the
    word taken whole (the command then refuses a value of that name)."""
    for cp, category, refused in WORD_CHARACTERS:
        word = "ab" + chr(cp) + "cd"
        got, answer = ups.post("/api/units/01/commands/set", {"name": word, "value": "1"})
        reason = answer.get("error", "")
        if refused:
            ok = got == 400 and "printable UTF-8" in reason
        else:
            ok = got == 422 and word in answer.get("said", "")
        check(ok, f"U+{cp:04X} ({category}) in a word: {'refused' if refused else 'taken'}: "
              f"{got} {reason[:60]!r}")


def steady(said):
    """An answer without what the host's polling changes meanwhile (the
    requests counted, each unit's round): the rest is the command's own."""
    said = re.sub(r"\d+ (requests|answered)", r"N \1", said or "")
    return re.sub(r"round \d+", "round N", said)


def same_answers(ups):
    for line in SAME_ANSWER:
        ups.proc.stdin.write(line + "\n")
        ups.proc.stdin.flush()
    typed = {}
    wait_until("the typed commands' events", lambda: len(typed) == len(SAME_ANSWER) or
               typed.update({e["typed"]: e["said"] for _, e in events_since(ups, 0)
                             if "typed" in e and not e.get("api")}), timeout=10)
    for line in SAME_ANSWER:
        path, body = api_form(line)
        status, answer = ups.post(path, body)
        check(answer.get("said") is not None and
              steady(answer.get("said")) == steady(typed.get(line)),
              f"typed and API alike: {line!r}: {answer.get('said')!r} ({status}); "
              f"typed: {typed.get(line)!r}")


def numbers_as_typed(ups):
    status, answer = ups.post("/api/units/02/commands/set", {"name": "input_v_ab", "value": 219.8})
    check(answer.get("said") == "ok: unit 02 input_v_ab 219.8",
          f"a number given as JSON is the number typed: {answer.get('said')}")
    status, answer = ups.post("/api/units/02/commands/silent", {"seconds": 0})
    check(answer.get("said") == "ok: unit 02 silent for 0 s", f"and an integer: {answer.get('said')}")


def events_since(ups, start):
    """Every event kept from `start` on, read until the stream has none left."""
    out = []
    ev = Events(ups.url, f"?from={start}")
    ev.response.fp.raw._sock.settimeout(0.5)
    try:
        while True:
            e = ev.next()
            if e is None:
                break
            out.append(e)
    except (socket.timeout, TimeoutError, OSError):
        pass
    ev.close()
    return out


def from_a_point(ups):
    status, answer = ups.post("/api/units/01/commands/fault", {"cid": "43", "kind": "chksum"})
    check(status == 200 and answer.get("event"), f"a command's event number: {answer}")
    n = answer["event"]
    ev = Events(ups.url, f"?from={n}")
    first = ev.next()
    check(first and first[0] == n and first[1].get("typed") == "01 fault 43 chksum",
          f"the stream from the command's own event begins with it: {first}")
    # Its effect: the next 2A/43 reply of unit 01 goes out with the fault.
    while True:
        e = ev.next()
        if e is None or (e[1].get("unit") == "01" and e[1].get("request", "")[5:9] == "2A43"):
            break
    check(e is not None and e[1].get("fault") == "chksum",
          f"and then the reply it changed, nothing missed: {e and e[1]}")
    ev.close()


def scenario_control(ups, bench):
    script = {"ups": {"analog": [200, 200, 200, 230, 230, 230, 10, 10, 10]},
              "rounds": [{"analog": {"0": 150}}, {"analog": {"0": 160}}, {"analog": {"0": 170}}]}
    status, answer = request(ups.url, "PUT", "/api/units/02/scenario", body=script)
    check(status == 200 and "3 rounds" in answer.get("said", ""), f"scenario loaded: {answer}")
    status, answer = ups.post("/api/units/02/commands/scenario", {"action": "stop"})
    check(status == 200, f"scenario stopped: {answer.get('said')}")
    # The host polls on meanwhile: a round may have gone by before the stop.
    volts = [200, 150, 160, 170]
    unit = ups.get("/api/units/02")[1]
    ran = unit["script"]["next"] - 1
    check(unit["script"]["stopped"] and ran < 3 and
          unit["state"]["values"]["input_v_ab"] == volts[ran],
          f"stopped after {ran} of its rounds, that state held: {unit['script']}, "
          f"{unit['state']['values']['input_v_ab']}")
    status, answer = ups.post("/api/units/02/commands/scenario", {"action": "step"})
    unit = ups.get("/api/units/02")[1]
    stepped = volts[min(ran + 1, 3)]
    check(status == 200 and unit["state"]["values"]["input_v_ab"] == stepped and
          unit["script"]["next"] == ran + 2,
          f"stepped: its next round's change now: {answer.get('said')}")
    seen = bench_value(bench, "unit 02", stepped)
    check(seen, f"the bench polling the line sees the stepped value ({stepped} V)")
    ups.post("/api/units/02/commands/scenario", {"action": "start"})
    seen = bench_value(bench, "unit 02", 170)
    check(seen, "started again: the bench sees the script go on to its last round (170 V)")


def bench_value(bench, device, volts, timeout=15):
    def found():
        for r in bench.get("/api/rounds?from=0")[1]:
            if r.get("device") == device and \
                    r.get("values", {}).get("ACInputLineOrPhaseAB_A") == volts:
                return True
        return False
    try:
        return wait_until(f"{device} reads {volts} V", found, timeout=timeout, every=0.2)
    except TimeoutError:
        return False


def token_and_socket(build, tmp):
    ups = os.path.join(build, "vx40-ups")
    kept = os.path.join(tmp, "kept.jsonl")
    with open(kept, "w") as f:
        f.write('{"kept": true}\n')
    r = subprocess.run([ups, "--pty", "--serve", "0.0.0.0:0", "--json", kept], capture_output=True,
                       text=True, timeout=20)
    check(r.returncode == 2 and "needs --token FILE" in r.stderr and
          open(kept).read() == '{"kept": true}\n',
          f"off loopback without a token: refused, exit {r.returncode}, files as they were: "
          f"{r.stderr.strip()}")
    token_file = os.path.join(tmp, "token")
    with open(token_file, "w") as f:
        f.write("s3cret-token-0123456789\n")
    p = Program([ups, "--pty", "--serve", "0.0.0.0:0", "--token", token_file, "--quiet"])
    url = p.url.replace("0.0.0.0", "127.0.0.1")
    for what, headers, path, status in [
            ("no token", {}, "/api/units", 401),
            ("a wrong token", {"Authorization": "Bearer nope"}, "/api/units", 401),
            ("the token", {"Authorization": "Bearer s3cret-token-0123456789"}, "/api/units", 200),
            ("the token in the query (a page)", {}, "/api/units?token=s3cret-token-0123456789", 200),
            ("the scheme in lower case", {"Authorization": "bearer s3cret-token-0123456789"},
             "/api/units", 200),
            ("two spaces after the scheme", {"Authorization": "Bearer  s3cret-token-0123456789"},
             "/api/units", 200)]:
        got, body = request(url, "GET", path, headers=headers)
        check(got == status, f"with --token, {what}: {got}")
    p.stop()
    sock = os.path.join(tmp, "ups.sock")
    p = Program([ups, "--pty", "--serve", "unix:" + sock, "--quiet"])
    mode = stat.S_IMODE(os.stat(sock).st_mode)
    got, body = request(p.url, "GET", "/api/units")
    check(mode == 0o600 and got == 200, f"a Unix socket of mode {oct(mode)}: GET -> {got}")
    p.stop()
    check(not os.path.exists(sock), "the socket's file removed at exit")


def rounds_as_written(served, rounds_file):
    """The bench's rounds through its API are its --json lines, value for value."""
    base, ext = os.path.splitext(rounds_file)
    for unit in ("01", "02"):
        with open(f"{base}-{unit}{ext}") as f:
            written = [json.loads(line) for line in f]
        api = [{k: v for k, v in r.items() if k not in ("event", "device")}
               for r in served if r["device"] == "unit " + unit]
        check(len(api) > 3 and api == written[:len(api)],
              f"unit {unit}: {len(api)} rounds through the API equal the --json file's")


def slots_freed(programs):
    """A client's slot is free as soon as it goes: with 31 streams open, one
    slot left, each of 50 requests on a connection of its own, closed before
    the next, is answered."""
    for name, p in programs:
        streams = [Events(p.url) for _ in range(31)]
        answered = [p.get("/api")[0] for _ in range(50)]
        for e in streams:
            e.close()
        check(all(e.status == 200 for e in streams) and answered == [200] * 50,
              f"{name}: 31 streams open, 50 one-shot requests: "
              f"{answered.count(200)} answered, {answered.count(503)} refused (503)")


def events_kept(build):
    """A client that names a point no longer kept is told so; 0 is the oldest kept."""
    p = Program([os.path.join(build, "vx40-ups"), "--pty", "--quiet", "--serve", "0",
                 "--events-kept", "100"])
    try:
        for i in range(250):
            p.post("/api/commands/set", {"name": "input_v_ab", "value": 200 + i % 7})
        ev = Events(p.url, "?from=1")
        first = ev.next()
        ev.close()
        check(first is not None and first[0] is None and "fell behind" in first[1].get("error", ""),
              f"from=1 with 100 kept: {first}")
        ev = Events(p.url, "?from=0")
        first = ev.next()
        ev.close()
        check(first is not None and first[0] == 151, f"from=0: the oldest kept, event {first and first[0]}")
        # Streams that end free their slots at once, with nothing on the line.
        streams = [Events(p.url) for _ in range(32)]
        for e in streams:
            e.close()
        # (at once: within 3 s, where the next heartbeat would be 15 s away)
        try:
            got = wait_until("a slot free", lambda: p.get("/api/units")[0] == 200 and 200,
                             timeout=3, every=0.1)
        except TimeoutError:
            got = 503
        check(got == 200, f"32 streams closed, a new client is served at once: {got}")
    finally:
        p.stop()


def limits(ups):
    idle = []
    for _ in range(32):
        s = socket.create_connection(("127.0.0.1", int(ups.url.rsplit(":", 1)[1])))
        idle.append(s)
    time.sleep(0.2)
    got, body = ups.get("/api/units")
    check(got == 503 and "too many clients" in body.get("error", ""),
          f"a 33rd client: {got} {body}")
    for s in idle:
        s.close()
    wait_until("the clients gone", lambda: ups.get("/api/units")[0] == 200, timeout=5)
    # A client that never reads: a small window, many events.
    port = int(ups.url.rsplit(":", 1)[1])
    slow = socket.socket()
    slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    slow.connect(("127.0.0.1", port))
    slow.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    reader = Events(ups.url)
    heard = []  # what a client that reads has meanwhile
    threading.Thread(target=lambda: heard.extend(iter(reader.next, None)), daemon=True).start()
    started = time.monotonic()
    for i in range(1500):
        ups.post("/api/units/01/commands/set", {"name": "input_v_ca", "value": 200 + i % 20})
    said = wait_until("the stream dropped and said", lambda: ups.said("dropped: its client read"),
                      timeout=20)
    check(bool(said), f"a client that never reads: {said}")
    ups.post("/api/units/01/commands/set", {"name": "input_v_ca", "value": 219.8})
    try:
        wait_until("the reading stream has the last command",
                   lambda: any(e[1].get("typed") == "01 set input_v_ca 219.8" for e in heard),
                   timeout=10)
        kept = True
    except TimeoutError:
        kept = False
    check(kept and len(heard) > 1500,
          f"a stream that reads goes on meanwhile: {len(heard)} events in "
          f"{time.monotonic() - started:.1f} s")
    slow.close()


def main():
    build = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        link = os.path.join(tmp, "bus")
        steady = os.path.join(tmp, "steady.json")  # a state that only commands change
        with open(steady, "w") as f:
            json.dump({"ups": {"analog": [220.5, 221, 219.8, 230, 229.9, 230.1, 12.5, 12.25,
                                          11.75]}, "rounds": []}, f)
        ups = Program([os.path.join(build, "vx40-ups"), "--pty", "--link", link, "--unit", "01",
                       "--unit", "02", "--scenario", steady, "--quiet", "--serve", "0"],
                      stdin=subprocess.PIPE, wait_for=link)
        fifo = os.path.join(tmp, "scenario.fifo")
        os.mkfifo(fifo)
        big = os.path.join(tmp, "big.json")
        with open(big, "w") as f:
            f.write('{"rounds": [' + ",".join(["{}"] * 400000) + "]}")
        rounds_file = os.path.join(tmp, "rounds.jsonl")
        bench = Program([os.path.join(build, "vx40-bench"), "--port", link, "--device", "01",
                         "--device", "02", "--timeout", "1", "--quiet", "--serve", "0",
                         "--json", rounds_file])
        # The tap, between a UPS of its own and no host.
        upstream, host = os.path.join(tmp, "upstream"), os.path.join(tmp, "host")
        behind = Program([os.path.join(build, "vx40-ups"), "--pty", "--link", upstream, "--quiet",
                          "--serve", "0"], wait_for=upstream)
        tap = Program([os.path.join(build, "vx40-ups"), "--tap", "pty", upstream, "--link", host,
                       "--timeout", "1", "--quiet", "--serve", "0"], wait_for=host)
        # vx40-conform waiting for a host that does not come.
        conform = Program([os.path.join(build, "vx40-conform"), "--pty", "--case", "healthy",
                           "--captures", "", "--serve", "0"])
        try:
            bad_requests(ups, fifo, big)
            word_characters(ups)
            described([("vx40-ups", ups), ("vx40-bench", bench), ("the tap", tap),
                       ("vx40-conform", conform)])
            slots_freed([("vx40-ups", ups), ("vx40-bench", bench)])
            same_answers(ups)
            numbers_as_typed(ups)
            from_a_point(ups)
            scenario_control(ups, bench)
            limits(ups)
            served = bench.get("/api/rounds?from=0")[1]
            token_and_socket(build, tmp)
            events_kept(build)
        finally:
            status, _, _ = conform.stop()
            check(status == 130, f"vx40-conform stopped while it waits for a host: exit {status}")
            tap.stop()
            behind.stop()
            bench.stop()
            status, out, _ = ups.stop()
            check(status == 130, f"vx40-ups stopped: exit {status}")
        rounds_as_written(served, rounds_file)
    print(f"control-api: {len(failures)} failed" if failures else "control-api: all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
