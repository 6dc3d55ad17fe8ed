"""What the tests of the control interface share: the programs started with
--serve (their address read from their start line), HTTP requests over TCP
or a Unix socket, and an event stream read as a client reads it."""
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time

CONTROL = re.compile(r"control: (http://[^ ;\n]+|unix:[^ ;\n]+)")


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout=10):
        super().__init__("localhost", timeout=timeout)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.path)


def connection(url, timeout=10):
    if url.startswith("unix:"):
        return UnixConnection(url[5:], timeout)
    host, port = url[len("http://"):].rsplit(":", 1)
    return http.client.HTTPConnection(host.strip("[]"), int(port), timeout=timeout)


def request(url, method, path, body=None, headers=None, raw=None):
    """(status, the JSON body or its text); `body` is sent as JSON, `raw` as it is."""
    conn = connection(url)
    pairs = list(headers.items()) if isinstance(headers, dict) else list(headers or [])
    data = raw
    if body is not None:
        data = json.dumps(body).encode()
        if not any(k.lower() == "content-type" for k, _ in pairs):
            pairs.append(("Content-Type", "application/json"))
    # Headers put one by one: a test may give one twice, or its own Host.
    conn.putrequest(method, path, skip_host=any(k.lower() == "host" for k, _ in pairs),
                    skip_accept_encoding=True)
    for k, v in pairs:
        if v is not None:  # ("Host", None): none sent
            conn.putheader(k, v)
    if data is not None:
        conn.putheader("Content-Length", str(len(data)))
    conn.endheaders(data)
    r = conn.getresponse()
    text = r.read().decode("utf-8")  # a body that is no UTF-8 fails here
    conn.close()
    try:
        return r.status, json.loads(text)
    except ValueError:
        return r.status, text


class Program:
    """A program started with --serve; its address from its start line."""

    def __init__(self, argv, stdin=subprocess.DEVNULL, wait_for=None, env=None):
        self.argv = argv
        self.proc = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env)
        self.lines = []
        self.url = None
        deadline = time.monotonic() + 20
        while self.url is None:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError(f"{argv[0]} ended: {self.proc.stderr.read()[-2000:]}")
            self.lines.append(line)
            m = CONTROL.search(line)
            if m:
                self.url = m.group(1)
            if time.monotonic() > deadline:
                raise RuntimeError(f"{argv[0]}: no control address in {self.lines}")
        # Read on as it writes: a full pipe would stop it.
        self.errors = []
        threading.Thread(target=lambda: self.lines.extend(self.proc.stdout), daemon=True).start()
        threading.Thread(target=lambda: self.errors.extend(self.proc.stderr), daemon=True).start()
        if wait_for:
            for _ in range(400):
                if os.path.exists(wait_for):
                    break
                time.sleep(0.025)

    def get(self, path, **kw):
        return request(self.url, "GET", path, **kw)

    def post(self, path, body=None, **kw):
        return request(self.url, "POST", path, body=body if body is not None else {}, **kw)

    def said(self, words):
        """The first line of standard error holding `words`, or None."""
        return next((line.strip() for line in list(self.errors) if words in line), None)

    def stop(self, sig=signal.SIGINT):
        """Stops it; (exit status, standard output, standard error)."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        self.proc.wait(timeout=30)
        time.sleep(0.1)  # the readers' last lines
        return self.proc.returncode, "".join(self.lines), "".join(self.errors)


class Events:
    """An event stream read line by line, as a client reads it."""

    def __init__(self, url, start="", headers=None):
        self.conn = connection(url, timeout=30)
        self.conn.request("GET", "/api/events" + start, headers=headers or {})
        self.response = self.conn.getresponse()
        self.status = self.response.status

    def next(self):
        """(id, the event's JSON) of the next event; None at the stream's end."""
        event_id, data = None, None
        while True:
            line = self.response.fp.readline()
            if not line:
                return None
            line = line.decode().rstrip("\n")
            if line.startswith("id: "):
                event_id = int(line[4:])
            elif line.startswith("data: "):
                data = json.loads(line[6:])
            elif line == "" and data is not None:
                return event_id, data

    def close(self):
        self.response.close()  # the socket goes with the response's last reference
        self.conn.close()


def wait_until(what, condition, timeout=30, every=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"not within {timeout} s: {what}")
        time.sleep(every)
