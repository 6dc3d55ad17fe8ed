#!/usr/bin/env python3
"""Every command the README and docs/ show, held to what it says.

Commands are read from the Markdown (indented blocks and `inline` spans whose
first word is one of ours: build/vx40-*, vx40-*, scripts/*, python3 tests/*,
and the shell steps of a recipe). Each must match a row of COVERED; a command
no row covers fails the test, so a new command in the docs needs a row here.
A row says how the command is held: run here in a scratch folder (alone, or
in a recipe with the programs it talks to), run by the test command (the
script is checked to call it), needing hardware (a serial port, the
controller) or a measurement run by hand (the reason given). Every command's
options are checked against its program's --help (a script: its own text),
whatever the row, so a renamed option breaks the docs here first.

usage: tests/docs_commands.py BUILD_DIR  (exit 0 all held, 1 not, 2 usage)
"""
import os
import pathlib
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
PROGRAMS = "vx40-(bench|ups|report|preflight|conform)"
FIRST = re.compile(r"^((build/)?" + PROGRAMS + r"|scripts/[\w.-]+|python3 (tests|scripts|benchmarks|examples)/[\w.]+"
                   r"|sudo|man|tar|sha256sum|cp|cmake|rt=\S+|/usr/bin/time)( |$)")

# Recipes run here: steps in order. "serve" starts a program that runs until
# stopped (its --link waited for, then typed lines written to it), or that
# ends by itself ("ends": its exit status); "run" runs one to its end
# ("stop": SIGINT after that many seconds), its exit status and a text its
# output must hold given; a "stop" step, and a recipe's end, stop every
# program served with SIGINT, and each must exit 130 as the docs say (one
# that ends by itself is waited for, and must exit as said).
RECIPES = {
    "help": [("run", "build/vx40-bench --help", {"expect": "--replay"}),
             ("run", "build/vx40-ups --help", {"expect": "--tap"}),
             ("run", "build/vx40-conform --list", {"expect": "alarm-raised-and-cleared"})],
    "a conformance run on one machine": [
        ("serve", "build/vx40-conform --pty --link /tmp/ups --line-rate --case healthy --case lost-46 "
                  "--json run.json --junit run.xml", {"ends": 0}),
        ("run", "build/vx40-bench --port /tmp/ups --quiet", {"status": 4, "expect": "the line was lost"}),
        ("run", "build/vx40-bench --replay conform-captures/lost-46.jsonl", {"expect": "1 timeouts"})],
    "a recording made into a case": [
        ("run", "build/vx40-conform --case-from examples/session.jsonl --out site-case.json",
         {"expect": "case session-r4-46-lost: 2A46 in round 4", "file": "site-case.json"}),
        ("serve", "build/vx40-conform --pty --link /tmp/ups --line-rate --catalogue site-case.json", {"ends": 0}),
        ("run", "build/vx40-bench --port /tmp/ups --quiet", {"status": 4, "expect": "the line was lost"}),
        ("run", "build/vx40-bench --replay conform-captures/session-r4-46-lost.jsonl", {"expect": "1 timeouts"})],
    "a conformance run on a bus": [
        ("serve", "build/vx40-conform --pty --link /tmp/bus --line-rate --profile examples/bus-of-three.json "
                  "--case unit-lost-from-bus", {"ends": 0}),
        ("run", "build/vx40-bench --port /tmp/bus --device 01 --device 02 --device 03 --quiet",
         {"status": 4, "expect": "the line was lost"})],
    "the recorded demo": [("run", "build/vx40-bench --replay examples/session.jsonl -D",
                           {"expect": "2A46"})],
    "a month pictured": [("run", "/usr/bin/time -f '%e s %M KiB' build/vx40-bench --rounds 2600000 "
                          "--quiet --report month.html", {"expect": " KiB", "file": "month.html"})],
    "two processes": [("serve", "build/vx40-ups --pty --link /tmp/ups", {}),
                      ("run", "build/vx40-bench --port /tmp/ups", {"stop": 4, "status": 130, "expect": "round 3"})],
    "a bus on one machine": [
        ("serve", "build/vx40-ups --pty --link /tmp/bus --unit 01 --unit 02 --unit 03", {}),
        ("run", "build/vx40-bench --port /tmp/bus --device 01 --device 02 --device 03 --json rounds.jsonl",
         {"stop": 5, "status": 130, "expect": "unit 03", "file": "rounds-03.jsonl"})],
    "the tap, a late reply": [
        ("serve", "build/vx40-ups --pty --link /tmp/ups --quiet", {}),
        ("serve", "build/vx40-ups --tap pty /tmp/ups --link /tmp/host --record site.jsonl "
                  "--settings examples/settings.json --timeout 1", {"type": "fault 43 late=1500"}),
        ("run", "build/vx40-bench --port /tmp/host --timeout 1 --rounds 4", {"expect": "late"}),
        ("stop", "", {}),
        ("run", "build/vx40-bench --replay site.jsonl", {"expect": "late"})],
    "preflight, a root that fails": [
        ("run", "build/vx40-preflight $(scripts/baseline-runtime.sh x86_64 cxx11 | tail -n 1)/sysroot build/vx40.so",
         {"status": 1, "expect": "verdict: will not load"})],
    "preflight, a root that passes": [
        ("run", "build/vx40-preflight $ROOT build/flavours/mipsel-glibc/lib/vx40.so "
                "--host build-bullseye-mipsel/tests/vx40_tests --run",
         {"expect": "verdict: will load",
          "env": {"ROOT": "$(scripts/baseline-runtime.sh mipsel cxx11 | tail -n 1)/sysroot/usr/mipsel-linux-gnu"}})],
}
RUN_HERE = {cmd: name for name, steps in RECIPES.items() for _, cmd, _ in steps if cmd}

# How every other command is held: (pattern, how, detail). "test-command":
# scripts/test.sh (or what it calls) holds the detail's text; "hardware" and
# "by hand": the reason.
COVERED = [
    (r"scripts/test\.sh", "test-command", ".ci/run:scripts/test.sh"),
    (r"scripts/test\.sh --quick", "by hand", "the daily run: a subset of the test command, which runs whole"),
    (r"scripts/(deps|baseline-runtime|softfloat-runtime|mipsel-sysroot|fpu-count|exports-matrix|"
     r"reproducible|under-load|package|package-test)\.sh\b.*", "test-command", "scripts/test.sh:{script}"),
    (r"(python3 )?scripts/mutants\.py .*--mode conform.*", "by hand",
     "a measurement: the plug-in's mutants through the catalogue on the line, most of an hour"),
    (r"(python3 )?scripts/conform_stability\.py.*", "by hand",
     "a measurement: the catalogue run 20 times beside busy loops, a quarter of an hour"),
    (r"(python3 )?(scripts/(preflight_matrix|mutants)\.py|tests/(report_browser_test|sessions_property|docs_commands|"
     r"control_api|live_browser_test)\.py|benchmarks/(ups_latency|stream_memory)\.py|examples/harness\.py)\b.*",
     "test-command", "scripts/test.sh:{script}"),
    (r"scripts/layout\.py", "test-command", "tests/CMakeLists.txt:layout.py"),
    (r"(python3 tests/conform_hosts\.py build( (PART|bench|bus|learn|wrong|usage|case))?|"
     r"build/vx40-conform --pty --link /tmp/ups --line-rate (--learn learnt\.json )?--json run\.json "
     r"--junit run\.xml|build/vx40-bench --port /tmp/ups --rounds 100000 --quiet)", "test-command",
     "tests/CMakeLists.txt:conform_hosts.py"),
    (r"rt=\$\(scripts/(softfloat|baseline)-runtime\.sh.*", "test-command", "scripts/test.sh:{script}"),
    (r"cmake -S \. -B (build-softfloat|build-bullseye-mipsel) .*", "test-command", "scripts/test.sh:{defines}"),
    (r"cmake --build (build-softfloat|build-bullseye-mipsel) && ctest .*", "test-command", "scripts/test.sh:run_suite"),
    (r"cmake --install", "test-command", "scripts/package.sh:dpkg-buildpackage"),
    (r"cmake -S \. -B build -G Ninja -DVX40_PREFLIGHT=ON && ninja -C build vx40-preflight",
     "test-command", "scripts/test.sh:-DVX40_PREFLIGHT=ON"),
    (r"scripts/main\.sh", "test-command", "scripts/fresh-root.sh:scripts/main.sh"),
    (r"(sudo apt install \./vx40-tools_.*|vx40-bench --rounds 6|man vx40-ups|vx40-preflight /path/to/controller-root)",
     "test-command", "scripts/package-test.sh:{program}"),
    (r"(tar -xzf|sha256sum|cp) .*/tmp/vx40.*", "hardware", "deploying on the controller"),
    (r".*/dev/ttyUSB.*|build/vx40-ups --port \.\.\. .*", "hardware", "a serial port and a controller or UPS on it"),
    (r"scripts/fresh-root\.sh.*", "by hand", "both commands in a new root: as long as a CI run"),
    (r"scripts/soak\.sh.*", "by hand", "a soak of N hours"),
    (r"scripts/figures\.sh.*", "by hand", "measurements: benchmarks and callgrind, minutes, figures vary by machine"),
    (r".*--rounds 2600000 .*--record month\.jsonl.*|.*--replay month\.jsonl.*|vx40-report rounds\.jsonl page\.html",
     "by hand", "a month recorded: 2.9 GB; the same paths run on 100,000 rounds in the browser part"),
    # Synopses and programs named in prose: the options are checked, nothing runs.
    (r"(build/)?vx40-[a-z]+( .*)?", "named", "a synopsis or a program named in prose"),
    (r"scripts/[\w.-]+", "named", "a script named in prose"),
]


def extract(path):
    """(command, where) for each command in one Markdown file."""
    text, found = path.read_text(), []
    lines = text.split("\n")
    for number, line in enumerate(lines):  # indented blocks after a blank line, continuations joined
        if line.startswith("    ") and not line.lstrip().startswith("-") and (number == 0 or not lines[number - 1].strip()):
            block = []
            for below in lines[number:]:
                if below and not below.startswith("    "):
                    break
                block.append(below[4:])
            for command in "\n".join(block).replace("\\\n", " ").split("\n"):
                command = re.sub(r"\s+#.*$", "", command.strip()).removeprefix("$ ")
                if FIRST.match(command):
                    found.append((re.sub(r"\s+", " ", command), f"{path.name}:{number + 1}"))
    for match in re.finditer(r"`([^`]+)`", text):
        command = re.sub(r"\s+", " ", match.group(1)).strip()
        if FIRST.match(command) and not re.match(r"^\S+: ", command):  # "vx40-ups: 24 requests" is output
            found.append((command, f"{path.name}:{text.count(chr(10), 0, match.start()) + 1}"))
    return found


def options_known(command, build):
    """The --options of a command that its program does not know."""
    words = command.split()
    program = next((w for w in words if re.match(r"^(build/)?" + PROGRAMS + r"$|^(scripts|tests|benchmarks|examples)/", w)), None)
    if program is None:
        return []
    if not program.startswith(("scripts/", "tests/", "benchmarks/", "examples/")):
        name = program.removeprefix("build/")
        known = subprocess.run([str(build / name), "--help"], capture_output=True, text=True).stdout
    else:
        known = (REPO / program).read_text()
    options = re.findall(r"(?<![\w-])(--[a-z][\w-]*)", command)
    return [o for o in options if not re.search(re.escape(o) + r"(?![\w-])", known)]


def held_by_text(detail, command):
    """A "test-command" row: the named file holds the text (a cmake line: each of its -D names)."""
    where, text = detail.split(":", 1)
    held = (REPO / where).read_text()
    if text == "{defines}":
        return all(name in held for name in re.findall(r"-D(\w+)=", command))
    script = re.search(r"(scripts|tests)/[\w.-]+", command)
    program = re.search(r"vx40-[a-z]+( --rounds \d+)?|vx40-tools|apt", command)
    text = text.format(script=script.group(0) if script else "", program=program.group(0) if program else "")
    if text == "apt":
        text = "apt-get install"
    return text in held


def scratch_folder(build):
    """A folder holding the tree's top-level entries as links, build/ the one given."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="vx40-docs-"))
    for entry in REPO.iterdir():
        if entry.name not in ("build", ".git"):
            (folder / entry.name).symlink_to(entry)
    (folder / "build").symlink_to(build)
    return folder


def shell(command, folder, options):
    """The command as bash runs it in the folder: /tmp/ there (the folder quoted), variables set first."""
    command = command.replace("/tmp/", f"{shlex.quote(str(folder))}/tmp-")
    prefix = "".join(f'{name}="{value}"; ' for name, value in options.get("env", {}).items())
    return ["bash", "-c", prefix + command]


def wait_for(path, seconds=15):
    end = time.monotonic() + seconds
    while not os.path.exists(path):
        if time.monotonic() > end:
            return False
        time.sleep(0.05)
    return True


def run_step(how, command, options, folder, served, log):
    """One step of a recipe; a failure's words, or None."""
    if how == "stop":
        return stop_all(served)
    out = open(log, "w+")
    process = subprocess.Popen(shell(command, folder, options), cwd=folder, text=True,
                               stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT)
    if how == "serve":
        served.append((command, process, out, options))
        link = re.search(r"--link (\S+)", command).group(1).replace("/tmp/", f"{folder}/tmp-")
        if not wait_for(link):
            return f"{link} never appeared"
        if "type" in options:
            process.stdin.write(options["type"] + "\n")
            process.stdin.flush()
            time.sleep(0.5)
        return None
    try:
        if "stop" in options:
            time.sleep(options["stop"])
            process.send_signal(signal.SIGINT)
        status = process.wait(timeout=900)
    except subprocess.TimeoutExpired:
        process.kill()
        return "still running after 900 s"
    out.seek(0)
    said = out.read()
    if status != options.get("status", 0):
        return f"exit {status}, not {options.get('status', 0)}:\n{said[-2000:]}"
    if options.get("expect", "") not in said:
        return f"its output lacks {options['expect']!r}:\n{said[-2000:]}"
    if "file" in options and not (folder / options["file"]).stat().st_size:
        return f"{options['file']} is empty"
    return None


def stop_all(served):
    """SIGINT to every program served, newest first; each must end with 130."""
    failure = None
    for command, process, out, options in reversed(served):
        if "ends" not in options:
            process.send_signal(signal.SIGINT)
        try:
            status = process.wait(timeout=600 if "ends" in options else 20)
        except subprocess.TimeoutExpired:
            process.kill()
            status = "none (killed after waiting)"
        if status != options.get("ends", 130) and failure is None:
            out.seek(0)
            failure = f"{command}: exit {status}:\n{out.read()[-2000:]}"
    served.clear()
    return failure


def run_recipes(build):
    failures = []
    for name, steps in RECIPES.items():
        folder, served = scratch_folder(build), []
        try:
            for number, (how, command, options) in enumerate(steps):
                failure = run_step(how, command, options, folder, served, folder / f"step-{number}.log")
                if failure:
                    failures.append(f"recipe {name!r}, {how} {command}: {failure}")
                    break
            failure = stop_all(served)
            if failure and not failures:
                failures.append(f"recipe {name!r}: {failure}")
        finally:
            stop_all(served)
            shutil.rmtree(folder, ignore_errors=True)
    return failures


def judge(command, where, build, counts):
    """A command of the docs: its row and its options; a failure's words, or None."""
    unknown = options_known(command, build)
    if unknown:
        return f"{where}: {command}: {' '.join(unknown)} not in its program's --help"
    if command in RUN_HERE:
        counts["run here"] += 1
        return None
    for pattern, how, detail in COVERED:
        if re.fullmatch(pattern, command):
            counts[how] += 1
            if how == "test-command" and not held_by_text(detail, command):
                return f"{where}: {command}: {detail.split(':')[0]} does not run it"
            return None
    return f"{where}: {command}: no row says how it is held (tests/docs_commands.py)"


def main():
    if len(sys.argv) != 2 or not pathlib.Path(sys.argv[1], "vx40-bench").exists():
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    build = pathlib.Path(sys.argv[1]).resolve()
    counts = dict.fromkeys(["run here", "test-command", "hardware", "by hand", "named"], 0)
    pages = [REPO / "README.md"] + sorted((REPO / "docs").glob("*.md"))
    found = [c for page in pages for c in extract(page)]
    failures = [f for command, where in found if (f := judge(command, where, build, counts))]
    shown = {command for command, _ in found}
    failures += [f"recipe step not in the docs (stale): {c}" for c in RUN_HERE if c not in shown]
    failures += run_recipes(build)
    for failure in failures:
        print(f"docs: {failure}")
    print(f"docs: {len(found)} commands in {len(pages)} pages: {counts['run here']} run here "
          f"({len(RECIPES)} recipes), {counts['test-command']} run by the test command, "
          f"{counts['hardware']} need hardware, {counts['by hand']} by hand, {counts['named']} named "
          f"(options checked); {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
