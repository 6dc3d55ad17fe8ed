#!/usr/bin/env python3
"""vx40-preflight against the root's own loader, on roots laid out as
firmware roots are: each made from a runtime's root (Debian's packages) by
the changes in VARIANTS, the library put at /opt/plugins/vx40.so, then
listed by the root's loader confined to the root (chroot) and judged by
vx40-preflight. The two must agree on every root, and each root must do
what it was made for (load or be refused), or the root proves nothing.

usage: tests/preflight_roots.py BUILD CPU ROOT LIBRARY [--host=NAME=PATH]...
  BUILD holds vx40-preflight; CPU x86_64 (the loader run in a chroot),
  mipsel or mipsel-musl (under qemu-mipsel -L ROOT); ROOT a runtime's root
  of that kind (the ones the test command makes); LIBRARY its flavour;
  each NAME (exported, unexported, oldabi) a host the roots that run one
  need: a stand-in host of that CPU, one linked without -rdynamic, one of
  the old string ABI.
Exit status: 0 all agree, 1 a disagreement (named), 2 usage, 77 not root
(chroot needs it).
"""
import glob
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile

# Each CPU's root: where libc and libm are, where libstdc++ is, the folder
# its loader searches first, a newer libstdc++ of that CPU on this machine,
# and how its loader lists the plug-in confined to the root.
CPUS = {
    "x86_64": {"libc": "/lib/x86_64-linux-gnu", "libs": "/usr/lib/x86_64-linux-gnu",
               "first": "/lib/x86_64-linux-gnu", "newer": "/usr/lib/x86_64-linux-gnu/libstdc++.so.6",
               "list": lambda root: ["chroot", root, "/lib64/ld-linux-x86-64.so.2"]},
    "mipsel": {"libc": "/lib", "libs": "/lib", "first": "/lib/mipsel-linux-gnu",
               "newer": "/usr/mipsel-linux-gnu/lib/libstdc++.so.6",
               "list": lambda root: ["qemu-mipsel", "-L", root, os.path.join(root, "lib/ld.so.1")]},
    # musl on a soft-float core: libgcc_s in /lib, libstdc++ in /usr/lib.
    "mipsel-musl": {"libc": "/lib", "libs": "/usr/lib", "first": "/lib", "newer": "",
                    "list": lambda root: ["qemu-mipsel", "-cpu", "24Kc", "-L", root,
                                          os.path.join(root, "lib/ld-musl-mipsel-sf.so.1")]},
}
MUSL_PATH = "/etc/ld-musl-mipsel-sf.path"
MULTIARCH = "{libc}"
USR = "{libs}"
CONF_OPT = "/opt/vx/lib\ninclude /etc/ld.so.conf.d/*.conf\n"

# name, changes in order, what the loader must make of it. Changes:
# ("move", glob, folder), ("remove", glob), ("write", path, text),
# ("ldconfig",), ("later", path): its time after the cache's,
# ("no-sections", glob): section headers gone, ("runpath", path, value),
# ("rpath", path, value), ("hardlink", existing, new), ("symlink", to, path),
# ("merged-usr", target): /lib a link to /usr/lib, ("fifo", path),
# ("mkdir", path), ("head", from, to, bytes), ("i386", path): an ELF of
# another CPU, ("copy-in", this machine's file, path), ("tar",): judged as
# a tar of the root, ("host", NAME): that host run, and given to preflight.
VARIANTS = [
    ("as made", [], True),
    ("no cache, libstdc++ in a folder of ld.so.conf",
     [("move", USR + "/libstdc++.so.6*", "/opt/vx/lib"), ("write", "/etc/ld.so.conf", CONF_OPT)], False),
    ("the same, ldconfig run",
     [("move", USR + "/libstdc++.so.6*", "/opt/vx/lib"), ("write", "/etc/ld.so.conf", CONF_OPT),
      ("ldconfig",)], True, {"x86_64"}),
    ("a cache older than ld.so.conf",
     [("ldconfig",), ("move", USR + "/libstdc++.so.6*", "/opt/vx/lib"),
      ("write", "/etc/ld.so.conf", CONF_OPT), ("later", "/etc/ld.so.conf")], False, {"x86_64"}),
    ("no libm (libstdc++ needs it)", [("remove", MULTIARCH + "/libm[.-]*")], False),
    ("libstdc++ in /usr/lib64 only", [("move", USR + "/libstdc++.so.6*", "/usr/lib64")], False, {"x86_64"}),
    ("libstdc++ in /usr/lib64, in the cache",
     [("move", USR + "/libstdc++.so.6*", "/usr/lib64"), ("write", "/etc/ld.so.conf", "/usr/lib64\n"),
      ("ldconfig",)], True, {"x86_64"}),
    ("the plug-in's RUNPATH $ORIGIN/../lib",
     [("move", USR + "/libstdc++.so.6*", "/opt/lib"), ("runpath", "/opt/plugins/vx40.so", "$ORIGIN/../lib")],
     True),
    ("the plug-in's RUNPATH elsewhere",
     [("move", USR + "/libstdc++.so.6*", "/opt/lib"), ("runpath", "/opt/plugins/vx40.so", "/srv/lib")],
     False),
    ("the plug-in's RPATH $ORIGIN/../lib",
     [("move", USR + "/libstdc++.so.6*", "/opt/lib"), ("rpath", "/opt/plugins/vx40.so", "$ORIGIN/../lib")],
     True),
    # libm, which libstdc++ needs: an RPATH is inherited, a RUNPATH is not.
    ("libm in the plug-in's RPATH, needed by libstdc++",
     [("move", MULTIARCH + "/libm[.-]*", "/opt/m"), ("rpath", "/opt/plugins/vx40.so", "/opt/m")], True),
    ("libm in the plug-in's RUNPATH, needed by libstdc++",
     [("move", MULTIARCH + "/libm[.-]*", "/opt/m"), ("runpath", "/opt/plugins/vx40.so", "/opt/m")], False),
    ("the same, judged as a tar (--as names the plug-in's place)",
     [("move", USR + "/libstdc++.so.6*", "/opt/lib"), ("runpath", "/opt/plugins/vx40.so", "$ORIGIN/../lib"),
      ("tar",)], True),
    ("libraries without section headers",
     [("no-sections", MULTIARCH + "/lib*.so*"), ("no-sections", USR + "/libstdc++.so.6.*")], True),
    # Hosts run by the root's loader, each loading the plug-in.
    ("a host that exports its symbols", [("host", "exported")], True),
    ("a host linked without -rdynamic", [("host", "unexported")], False),
    ("a host of the old string ABI", [("host", "oldabi")], False),
    ("merged /usr, /lib an absolute link", [("merged-usr", "/usr/lib")], True, {"x86_64"}),
    ("merged /usr, /lib a relative link", [("merged-usr", "usr/lib")], True, {"x86_64"}),
    ("a tar whose libstdc++ is a hard link",
     [("move", USR + "/libstdc++.so.6.0.28", "/opt/lib"), ("hardlink", "/opt/lib/libstdc++.so.6.0.28",
                                                          USR + "/libstdc++.so.6.0.28"), ("tar",)], True),
    ("a run path with a token glibc does not know, kept as written",
     [("move", USR + "/libstdc++.so.6*", "/opt/$FOO"), ("rpath", "/opt/plugins/vx40.so", "/opt/$FOO")], True,
     {"x86_64"}),
    # (qemu -L follows an absolute link on this machine: judged in a chroot only.)
    ("libstdc++ an absolute link to a file the root has",
     [("move", USR + "/libstdc++.so.6.0.28", "/opt/x"), ("remove", USR + "/libstdc++.so.6"),
      ("symlink", "/opt/x/libstdc++.so.6.0.28", USR + "/libstdc++.so.6")], True, {"x86_64"}),
    ("a dangling link where libstdc++ is looked for first",
     [("symlink", "/nowhere/libstdc++.so.6", "{first}/libstdc++.so.6")], True),
    # Where the loader stops: what it opens first and cannot take.
    ("a loop of links named libstdc++.so.6 first in the search",
     [("symlink", "libstdc++.so.6", "{first}/libstdc++.so.6")], False, {"x86_64"}),
    ("a FIFO named libstdc++.so.6 first in the search", [("fifo", "{first}/libstdc++.so.6")], False),
    ("a FIFO for the cache", [("fifo", "/etc/ld.so.cache")], False),
    ("a folder named libstdc++.so.6", [("mkdir", "{first}/libstdc++.so.6")], False),
    ("a text file named libstdc++.so.6", [("write", "{first}/libstdc++.so.6", "INPUT(x)\n")], False),
    ("a libstdc++ cut short", [("head", USR + "/libstdc++.so.6.0.28", "{first}/libstdc++.so.6", 4096)],
     False),
    ("another CPU's file named libstdc++.so.6 (skipped)", [("other-cpu", "{first}/libstdc++.so.6")], True),
    # Capability subfolders every x86-64 CPU searches first.
    ("libstdc++ in tls/ only", [("move", USR + "/libstdc++.so.6*", USR + "/tls")], True),
    ("libstdc++ in x86_64/ only", [("move", USR + "/libstdc++.so.6*", USR + "/x86_64")], True, {"x86_64"}),
    ("a newer libstdc++ in tls/, bullseye's beside it",
     [("copy-in", "{newer}", USR + "/tls/libstdc++.so.6")], False),
    ("libstdc++ in tls/ of a folder in the cache",
     [("move", USR + "/libstdc++.so.6*", "/opt/vx/lib/tls"), ("write", "/etc/ld.so.conf", "/opt/vx/lib\n"),
      ("ldconfig",)], True, {"x86_64"}),
    ("the cache names a file that is gone",
     [("move", USR + "/libstdc++.so.6*", "/opt/vx/lib"), ("write", "/etc/ld.so.conf", CONF_OPT),
      ("ldconfig",), ("remove", "/opt/vx/lib/libstdc++.so.6*")], False, {"x86_64"}),
]


# musl's loader: its path file in place of its default (/lib:/usr/local/lib:
# /usr/lib), RUNPATH or RPATH of the object and of those that loaded it, and
# the first file of the name it can open taken, whatever it is.
MUSL_VARIANTS = [
    ("as made", [], True),
    ("libstdc++ in /opt/lib, no path file", [("move", USR + "/libstdc++.so.6*", "/opt/lib")], False),
    ("the same, the path file names it",
     [("move", USR + "/libstdc++.so.6*", "/opt/lib"), ("write", MUSL_PATH, "/opt/lib:/lib:/usr/lib\n")], True),
    ("a path file without /lib (libgcc_s is there)",
     [("move", USR + "/libstdc++.so.6*", "/opt/lib"), ("write", MUSL_PATH, "/opt/lib\n/usr/lib\n")], False),
    ("a path file of folders split by blanks (one name to musl)",
     [("move", USR + "/libstdc++.so.6*", "/opt/lib"), ("write", MUSL_PATH, "/opt/lib /lib /usr/lib\n")], False),
    ("the plug-in's RUNPATH $ORIGIN/../lib",
     [("move", USR + "/libstdc++.so.6*", "/opt/lib"), ("runpath", "/opt/plugins/vx40.so", "$ORIGIN/../lib")],
     True),
    ("libgcc_s in the plug-in's RUNPATH, needed by libstdc++",
     [("move", "/lib/libgcc_s.so.1", "/opt/g"), ("runpath", "/opt/plugins/vx40.so", "/opt/g")], True),
    ("libraries without section headers",
     [("no-sections", USR + "/libstdc++.so.6.*"), ("no-sections", "/lib/libgcc_s.so.1")], True),
    ("a run path with $LIB (musl ignores the whole run path)",
     [("move", USR + "/libstdc++.so.6*", "/opt/a"), ("rpath", "/opt/plugins/vx40.so", "/opt/a:/opt/b/$LIB")],
     False),
    ("a FIFO named libstdc++.so.6 in /lib", [("fifo", "/lib/libstdc++.so.6")], False),
    ("a text file named libstdc++.so.6 in /lib", [("write", "/lib/libstdc++.so.6", "INPUT(x)\n")], False),
    ("another CPU's file named libstdc++.so.6 in /lib", [("other-cpu", "/lib/libstdc++.so.6")], False),
]


def inside(root, path):
    return os.path.join(root, path.lstrip("/"))


def replace_file(path, data):
    """A new file in place of a hard-linked one: the runtime's copy stays as it is."""
    os.unlink(path)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, 0o755)


def no_sections(path):
    """e_shoff, e_shnum and e_shstrndx zeroed, as a firmware build's strip leaves them."""
    if os.path.islink(path) or not os.path.isfile(path):
        return
    data = bytearray(open(path, "rb").read())
    if data[:4] != b"\x7fELF":
        return
    if data[4] == 2:  # ELF64
        struct.pack_into("<Q", data, 0x28, 0)
        struct.pack_into("<HH", data, 0x3C, 0, 0)
    else:  # ELF32, little-endian
        struct.pack_into("<I", data, 0x20, 0)
        struct.pack_into("<HH", data, 0x30, 0, 0)
    replace_file(path, bytes(data))


def change(root, step, cpu):
    step = tuple(part.format(**CPUS[cpu]) if isinstance(part, str) else part for part in step)
    what = step[0]
    if what == "move":
        dest = inside(root, step[2])
        os.makedirs(dest, exist_ok=True)
        for path in glob.glob(inside(root, step[1])):
            os.rename(path, os.path.join(dest, os.path.basename(path)))
    elif what == "remove":
        for path in glob.glob(inside(root, step[1])):
            os.unlink(path)
    elif what == "write":
        path = inside(root, step[1])
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if os.path.exists(path):
            os.unlink(path)
        with open(path, "w") as f:
            f.write(step[2])
    elif what == "ldconfig":
        subprocess.run(["ldconfig", "-r", root], check=True, capture_output=True)
    elif what == "later":
        made = os.stat(inside(root, "/etc/ld.so.cache")).st_mtime
        os.utime(inside(root, step[1]), (made + 60, made + 60))
    elif what == "no-sections":
        for path in glob.glob(inside(root, step[1])):
            no_sections(path)
    elif what == "symlink":
        path = inside(root, step[2])
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(step[1], path)
    elif what == "hardlink":
        os.link(inside(root, step[1]), inside(root, step[2]))
    elif what == "rpath":
        path = inside(root, step[1])
        replace_file(path, open(path, "rb").read())
        subprocess.run(["patchelf", "--force-rpath", "--set-rpath", step[2], path], check=True)
    elif what == "runpath":
        path = inside(root, step[1])
        data = open(path, "rb").read()
        replace_file(path, data)
        subprocess.run(["patchelf", "--set-rpath", step[2], path], check=True)
    elif what == "fifo":
        path = inside(root, step[1])
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if os.path.exists(path):
            os.unlink(path)
        os.mkfifo(path)
    elif what == "mkdir":
        os.makedirs(inside(root, step[1]))
    elif what == "head":
        os.makedirs(os.path.dirname(inside(root, step[2])), exist_ok=True)
        with open(inside(root, step[1]), "rb") as f:
            data = f.read(step[3])
        with open(inside(root, step[2]), "wb") as f:
            f.write(data)
    elif what == "other-cpu":
        # An ELF header of another class and CPU: the loader passes it by.
        header = bytearray(open(inside(root, "/opt/plugins/vx40.so"), "rb").read(64))
        mips = struct.unpack_from("<H", header, 18)[0] == 8
        header[4] = 2 if mips else 1
        struct.pack_into("<H", header, 18, 62 if mips else 3)
        os.makedirs(os.path.dirname(inside(root, step[1])), exist_ok=True)
        with open(inside(root, step[1]), "wb") as f:
            f.write(bytes(header) + bytes(4096))
    elif what == "copy-in":
        dest = inside(root, step[2])
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copy(step[1], dest)
    elif what == "merged-usr":
        for path in glob.glob(inside(root, CPUS[cpu]["libc"] + "/*")):
            os.rename(path, inside(root, CPUS[cpu]["libs"] + "/" + os.path.basename(path)))
        shutil.rmtree(inside(root, "/lib"))
        os.symlink(step[1], inside(root, "/lib"))


# The hosts a root may be given (--host NAME=PATH): how each is run to load
# the plug-in named by VX40_PLUGIN (the stand-in host runs two rounds).
HOST_ARGS = {"exported": ["2", "1000000000"], "unexported": [], "oldabi": ["2", "1000000000"]}


def loader_loads(root, cpu, host):
    """The root's loader, confined to the root, lists the plug-in (or runs
    the host that loads it): loaded, and why not."""
    if host:
        command = CPUS[cpu]["list"](root)[:-1] + [inside(root, "/opt/host/host")] + HOST_ARGS[host]
        if command[0] == "chroot":
            command = ["chroot", root, "/opt/host/host"] + HOST_ARGS[host]
    else:
        command = CPUS[cpu]["list"](root) + ["--list", "/opt/plugins/vx40.so"]
    try:
        r = subprocess.run(command, capture_output=True, text=True, timeout=60 if host else 10,
                           env=dict(os.environ, VX40_PLUGIN="/opt/plugins/vx40.so"))
    except subprocess.TimeoutExpired:
        return False, "still waiting"
    said = r.stdout + r.stderr
    # musl's loader binds every symbol when it lists: the host's are the
    # host's to give (preflight leaves them "not checked" without a host).
    bad = [line.strip() for line in said.splitlines()
           if ("not found" in line or "rror" in line or "undefined symbol" in line)
           and (host or "symbol not found" not in line)]
    host_symbols_only = not host and not bad and "symbol not found" in said
    loaded = (r.returncode == 0 or host_symbols_only) and not bad
    return loaded, "" if loaded else (bad or [f"exit {r.returncode}"])[0]


def preflight_says(build, root, given, host):
    """The verdict on GIVEN (the root folder, or a tar of it), the plug-in named by its path in the folder."""
    r = subprocess.run([os.path.join(build, "vx40-preflight"), given, inside(root, "/opt/plugins/vx40.so"),
                        "--as", "/opt/plugins/vx40.so"] + (["--host", "/opt/host/host"] if host else []),
                       capture_output=True, text=True, timeout=300)
    if r.returncode not in (0, 1):
        return None, f"exit {r.returncode}: {r.stderr.strip()}"
    fails = [line.strip() for line in r.stdout.splitlines() if " FAIL " in line]
    return r.returncode == 0, (fails[0] if fails else "")


def judge(variant, work, cpu, runtime, library, build, hosts):
    """One root made and judged both ways: a line, and whether it held."""
    name, steps, meant, *_ = variant
    root = os.path.join(work, "root")
    subprocess.run(["cp", "-al", runtime, root], check=True)
    os.makedirs(inside(root, "/opt/plugins"))
    shutil.copy(library, inside(root, "/opt/plugins/vx40.so"))
    host = next((step[1] for step in steps if step[0] == "host"), None)
    if host:
        os.makedirs(inside(root, "/opt/host"))
        shutil.copy(hosts[host], inside(root, "/opt/host/host"))
        # The stand-in host writes to /dev/null, as a controller has it.
        os.makedirs(inside(root, "/dev"), exist_ok=True)
        if cpu == "x86_64":
            os.mknod(inside(root, "/dev/null"), stat.S_IFCHR | 0o666, os.makedev(1, 3))
    for step in steps:
        if step[0] not in ("tar", "host"):
            change(root, step, cpu)
    given = root
    if ("tar",) in steps:
        given = root + ".tar"
        subprocess.run(["tar", "-C", root, "-cf", given, "."], check=True)
    loaded, why = loader_loads(root, cpu, host)
    verdict, fail = preflight_says(build, root, given, host)
    if given != root:
        os.unlink(given)
    shutil.rmtree(root)
    ok = verdict == loaded and loaded == meant
    line = "%-48s loader: %-8s preflight: %-14s %s" % (
        name, "loads" if loaded else "refused",
        "will load" if verdict else ("will not load" if verdict is False else "ERROR"),
        "" if ok else ("DISAGREE: " if verdict != loaded else "NOT AS MEANT: ") + (why or fail))
    if verdict is False and not loaded:
        line += "\n    loader:    " + why + "\n    preflight: " + fail
    return line, ok


def main(argv):
    hosts = dict(a.split("=", 1)[1].split("=", 1) for a in argv[1:] if a.startswith("--host="))
    args = [a for a in argv[1:] if not a.startswith("--host=")]
    if len(args) != 4 or args[1] not in CPUS or any(h not in HOST_ARGS for h in hosts):
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    build, cpu, runtime, library = args
    if cpu == "x86_64" and os.geteuid() != 0:
        print("preflight-roots: skipped: chroot needs root")
        return 77
    table = MUSL_VARIANTS if cpu.endswith("musl") else VARIANTS
    variants = [v for v in table if len(v) < 4 or cpu in v[3]]
    wanted = {step[1] for v in variants for step in v[1] if step[0] == "host"}
    if wanted - set(hosts):
        print("preflight-roots: no --host=%s=PATH given" % "=PATH, --host=".join(sorted(wanted - set(hosts))),
              file=sys.stderr)
        return 2
    work = tempfile.mkdtemp(prefix="vx40-roots-", dir="/var/tmp")
    failures = 0
    try:
        for variant in variants:
            line, ok = judge(variant, work, cpu, runtime, library, build, hosts)
            print(line, flush=True)
            failures += not ok
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("preflight-roots: %s: %d roots, %d agree with the root's loader, %d not" % (
        cpu, len(variants), len(variants) - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
