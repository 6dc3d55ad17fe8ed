#!/usr/bin/env python3
"""Compiler launcher of the tools mode's worker builds (scripts/mutants.py).

The workers' builds are one build made in folders of the same length. The
first worker's build keeps, beside each object, its command and dependency
file (VX40_MUTANTS_SEED_FROM: that worker's folder); another's
(VX40_MUTANTS_SEED_TO: its own folder) takes the first's object for the same
command, the first's folder written as its own wherever it stands (the
counts' file names, __FILE__), instead of compiling it again. With neither
set, or for anything else, the compiler runs as asked.

    mutants_seed.py COMPILER ARGS...
"""

import os
import subprocess
import sys
from pathlib import Path


def main(argv):
    source = os.environ.get("VX40_MUTANTS_SEED_FROM")
    if not source or "-o" not in argv or "-MF" not in argv:
        os.execvp(argv[0], argv)
    out = argv[argv.index("-o") + 1]
    dep = argv[argv.index("-MF") + 1]
    target = os.environ.get("VX40_MUTANTS_SEED_TO")
    kept = Path(source) / "seed" / out
    if target is None:  # the first worker: compiled, and kept
        rc = subprocess.run(argv).returncode
        if rc == 0:
            kept.parent.mkdir(parents=True, exist_ok=True)
            Path(str(kept) + ".cmd").write_text(" ".join(argv).replace(source, "@"), encoding="utf-8")
            Path(str(kept) + ".d").write_bytes(Path(dep).read_bytes())
        return rc
    command = Path(str(kept) + ".cmd")
    made = Path(source) / "build" / out
    if (len(source) != len(target) or not out.endswith(".o") or not command.exists() or not made.exists()
            or command.read_text(encoding="utf-8") != " ".join(argv).replace(target, "@")):
        os.execvp(argv[0], argv)
    Path(out).write_bytes(made.read_bytes().replace(source.encode(), target.encode()))
    Path(dep).write_bytes(Path(str(kept) + ".d").read_bytes().replace(source.encode(), target.encode()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
