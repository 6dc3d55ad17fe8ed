#!/usr/bin/env python3
"""What the tools' --version names as their commit (cmake/version_info.cmake),
for each kind of tree they are built from: a clone, a clone with changes, a
copy without .git with the clone's commit recorded in it (as the package is
built), a copy unpacked inside another clone, a copy with nothing recorded
or with a record that is no commit.

  tests/version_info_test.py CMAKE SCRIPT

Exit 0 passed, 1 failed.
"""
import os
import shutil
import subprocess
import sys
import tempfile

UNKNOWN = "unknown (not built from a git clone)"
# git as a fresh machine has it: no user's or system's settings.
GIT_ENV = dict(os.environ, GIT_CONFIG_GLOBAL=os.devnull, GIT_CONFIG_SYSTEM=os.devnull,
               GIT_CONFIG_NOSYSTEM="1", LC_ALL="C")
failures = []


def git(where, *args):
    return subprocess.run(["git", "-C", where, "-c", "user.name=t", "-c", "user.email=t@t",
                           "-c", "commit.gpgsign=false", *args], env=GIT_ENV, check=True,
                          capture_output=True, text=True).stdout.strip()


def commit_named(cmake, script, src, work):
    """The VX40_COMMIT of the header the script writes for `src`."""
    out = os.path.join(work, "version.h")
    subprocess.run([cmake, f"-DSRC={src}", f"-DOUT={out}", "-DVERSION=1.0", "-P", script],
                   env=GIT_ENV, check=True, capture_output=True)
    with open(out) as f:
        line = next(l for l in f if l.startswith("#define VX40_COMMIT "))
    os.remove(out)
    return line.split(" ", 2)[2].strip().strip('"')


def record(cmake, script, clone, copy):
    return subprocess.run([cmake, f"-DSRC={clone}", f"-DRECORD={copy}/.vx40-commit", "-P", script],
                          env=GIT_ENV, capture_output=True, text=True)


def copy_of(clone, to):
    shutil.copytree(clone, to, ignore=shutil.ignore_patterns(".git", "inner"))
    return to


def main():
    cmake, script = sys.argv[1], os.path.abspath(sys.argv[2])
    with tempfile.TemporaryDirectory(dir=os.environ.get("TEST_TMPDIR")) as work:
        clone = os.path.join(work, "clone")
        os.mkdir(clone)
        git(clone, "init", "-q")
        with open(os.path.join(clone, "a.txt"), "w") as f:
            f.write("one\n")
        git(clone, "add", "a.txt")
        git(clone, "commit", "-q", "-m", "one")
        head = git(clone, "rev-parse", "--short=12", "HEAD")

        def changed():
            with open(os.path.join(clone, "a.txt"), "w") as f:
                f.write("two\n")

        def unchanged():
            git(clone, "checkout", "-q", "--", "a.txt")

        def recorded_copy(name):
            made = record(cmake, script, clone, copy_of(clone, os.path.join(work, name)))
            if made.returncode != 0:
                raise RuntimeError(made.stderr)
            return os.path.join(work, name)

        def inner(text):
            """A copy inside the clone's tree (a tarball unpacked there)."""
            path = os.path.join(clone, "inner")
            os.makedirs(path, exist_ok=True)
            rec = os.path.join(path, ".vx40-commit")
            if text is None:
                if os.path.exists(rec):
                    os.remove(rec)
            else:
                with open(rec, "w") as f:
                    f.write(text)
            return path

        def plain_copy(text):
            path = os.path.join(work, "plain")
            shutil.rmtree(path, ignore_errors=True)
            copy_of(clone, path)
            if text is not None:
                with open(os.path.join(path, ".vx40-commit"), "w") as f:
                    f.write(text)
            return path

        # (the tree, made so: its folder; the commit --version must name)
        cases = [
            ("a clone", lambda: clone, head),
            ("a clone with changes", lambda: (changed(), clone)[1], head + "+changes"),
            ("a copy of a clone with changes, the commit recorded",
             lambda: recorded_copy("copy-changed"), head + "+changes"),
            ("a copy of a clean clone, the commit recorded",
             lambda: (unchanged(), recorded_copy("copy-clean"))[1], head),
            ("a copy with nothing recorded", lambda: plain_copy(None), UNKNOWN),
            ("a copy whose record is no commit", lambda: plain_copy('x" evil\n'), UNKNOWN),
            ("a copy inside another clone, nothing recorded", lambda: inner(None), UNKNOWN),
            ("a copy inside another clone, its own commit recorded",
             lambda: inner("0123456789ab\n"), "0123456789ab"),
        ]
        for what, make, expected in cases:
            try:
                got = commit_named(cmake, script, make(), work)
            except (subprocess.CalledProcessError, RuntimeError, StopIteration) as e:
                got = f"failed: {e}"
            ok = got == expected
            print(("ok:   " if ok else "FAIL: ") + f"{what}: {got!r}" + ("" if ok else f" (expected {expected!r})"))
            if not ok:
                failures.append(what)
        # Nothing to record from a tree that is no clone: refused, nothing written.
        made = record(cmake, script, plain_copy(None), os.path.join(work, "nowhere"))
        ok = made.returncode != 0 and not os.path.exists(os.path.join(work, "nowhere"))
        print(("ok:   " if ok else "FAIL: ") + f"recording from a copy refused: exit {made.returncode}")
        if not ok:
            failures.append("recording from a copy")
    print(f"version-info: {len(failures)} failed" if failures else "version-info: all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
