#!/usr/bin/env python3
"""vx40-preflight against the root's own loader, on roots laid out as
firmware roots are: each made from a runtime's root (Debian's packages) by
the changes in VARIANTS, the library put at /opt/plugins/vx40.so, then
listed by the root's loader confined to the root (chroot) and judged by
vx40-preflight. The two must agree on every root, and each root must do
what it was made for (load or be refused), or the root proves nothing.
On x86-64 glibc roots the loader also runs as CPUs with less than this
machine's (its features masked with GLIBC_TUNABLES, each telling a CPU
apart by the capability subfolders it searches, as the loader's own debug
output shows): where those differ, preflight must say "not known" and,
given each CPU with --cpu, agree with the loader on it.

usage: tests/preflight_roots.py BUILD CPU ROOT LIBRARY [--host=NAME=PATH]... [--ldconfig=PATH]
  BUILD holds vx40-preflight; CPU x86_64, x86_64-new (a glibc of 2.33 or
  later: glibc-hwcaps) or x86_64-musl (the loader run in a chroot), mipsel
  or mipsel-musl (under qemu-mipsel -L ROOT); ROOT a runtime's root of that
  kind (the ones the test command makes), or packages:NAME,... for one made
  from this machine's installed Debian packages; LIBRARY its flavour; each
  NAME (exported, unexported, oldabi) a host the roots that run one need: a
  stand-in host of that CPU, one linked without -rdynamic, one of the old
  string ABI; --ldconfig an ldconfig of the root's CPU (mipsel), run as the
  root's own under qemu-user.
Exit status: 0 all agree, 1 a disagreement (named), 2 usage, 77 not root
(chroot needs it).
"""
import glob
import gzip
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time

# Each CPU's root: where libc and libm are, where libstdc++ is, the folder
# its loader searches first, a newer libstdc++ of that CPU on this machine,
# and how its loader lists the plug-in confined to the root.
X86_GLIBC = {"libc": "/lib/x86_64-linux-gnu", "libs": "/usr/lib/x86_64-linux-gnu",
             "first": "/lib/x86_64-linux-gnu", "newer": "/usr/lib/x86_64-linux-gnu/libstdc++.so.6",
             "list": lambda root: ["chroot", root, "/lib64/ld-linux-x86-64.so.2"]}
CPUS = {
    "x86_64": X86_GLIBC,
    "x86_64-new": X86_GLIBC,
    # musl of this machine: no libstdc++ built for it.
    "x86_64-musl": {"libc": "/lib/x86_64-linux-musl", "libs": "/usr/lib/x86_64-linux-musl",
                    "first": "/lib/x86_64-linux-musl", "newer": "",
                    "list": lambda root: ["chroot", root, "/lib/ld-musl-x86_64.so.1"]},
    "mipsel": {"libc": "/lib", "libs": "/lib", "first": "/lib/mipsel-linux-gnu",
               "newer": "/usr/mipsel-linux-gnu/lib/libstdc++.so.6",
               "list": lambda root: ["qemu-mipsel", "-L", root, os.path.join(root, "lib/ld.so.1")]},
    # musl on a soft-float core: libgcc_s in /lib, libstdc++ in /usr/lib.
    "mipsel-musl": {"libc": "/lib", "libs": "/usr/lib", "first": "/lib", "newer": "",
                    "list": lambda root: ["qemu-mipsel", "-cpu", "24Kc", "-L", root,
                                          os.path.join(root, "lib/ld-musl-mipsel-sf.so.1")]},
}
# The glibc roots judged in a chroot, where a root's links stay inside it
# (qemu -L follows an absolute link, or a loop, on this machine).
X86 = {"x86_64", "x86_64-new"}
# Bullseye's roots (glibc 2.31, GCC 10's libstdc++): a newer libstdc++
# of this machine is too new for them, and their old-ABI host is at hand.
OLD = {"x86_64", "mipsel"}
MUSL_PATH = "/etc/ld-musl-mipsel-sf.path"
MULTIARCH = "{libc}"
USR = "{libs}"
CONF_OPT = "/opt/vx/lib\ninclude /etc/ld.so.conf.d/*.conf\n"
STDCXX = USR + "/{stdcxx}"  # the runtime's libstdc++.so.6.0.N
# Each of libstdc++'s versions from GLIBCXX_3.4.21 on renamed, as if it
# were GCC 4.9's (whose newest is GLIBCXX_3.4.20): the hash the loader
# checks with the name stays, so no loader takes the new name for the old.
BEFORE_GCC5 = [("GLIBCXX_3.4.2%d" % n, "GLIBCXY_3.4.2%d" % n) for n in range(1, 10)] + \
    [("GLIBCXX_3.4.3%d" % n, "GLIBCXY_3.4.3%d" % n) for n in range(0, 4)]

# name, changes in order, what the loader must make of it. Changes:
# ("move", glob, folder), ("remove", glob), ("write", path, text),
# ("ldconfig",), ("later", path): its time after the cache's,
# ("no-sections", glob): section headers gone, ("runpath", path, value),
# ("rpath", path, value), ("hardlink", existing, new), ("symlink", to, path),
# ("merged-usr", target): /lib a link to /usr/lib, ("fifo", path),
# ("mkdir", path), ("head", from, to, bytes), ("i386", path): an ELF of
# another CPU, ("copy-in", this machine's file, path), ("copy", from, to),
# ("rename-versions", glob, [(old, new)]): version names replaced,
# ("includes", N): N files in /etc/ld.so.conf.d each including them all,
# ("root-ldconfig",): the --ldconfig given run as the root's own,
# ("tar",): judged as a tar of the root, ("cpio",): as a gzipped cpio,
# ("bad-input", words): preflight must refuse it (exit 2) with those
# words, ("says", words): its output must hold them (advice no loader
# gives), ("host", NAME): that host run, and given to preflight.
VARIANTS = [
    ("as made", [], True),
    ("no cache, libstdc++ in a folder of ld.so.conf",
     [("move", USR + "/libstdc++.so.6*", "/opt/vx/lib"), ("write", "/etc/ld.so.conf", CONF_OPT)], False),
    ("the same, ldconfig run",
     [("move", USR + "/libstdc++.so.6*", "/opt/vx/lib"), ("write", "/etc/ld.so.conf", CONF_OPT),
      ("ldconfig",)], True, X86),
    ("a cache older than ld.so.conf",
     [("ldconfig",), ("move", USR + "/libstdc++.so.6*", "/opt/vx/lib"),
      ("write", "/etc/ld.so.conf", CONF_OPT), ("later", "/etc/ld.so.conf")], False, X86),
    ("no libm (libstdc++ needs it)", [("remove", MULTIARCH + "/libm[.-]*")], False),
    ("libstdc++ in /usr/lib64 only", [("move", USR + "/libstdc++.so.6*", "/usr/lib64")], False, X86),
    ("libstdc++ in /usr/lib64, in the cache",
     [("move", USR + "/libstdc++.so.6*", "/usr/lib64"), ("write", "/etc/ld.so.conf", "/usr/lib64\n"),
      ("ldconfig",)], True, X86),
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
    ("a host of the old string ABI", [("host", "oldabi")], False, OLD),
    ("merged /usr, /lib an absolute link", [("merged-usr", "/usr/lib")], True, X86),
    ("merged /usr, /lib a relative link", [("merged-usr", "usr/lib")], True, X86),
    ("a tar whose libstdc++ is a hard link",
     [("move", STDCXX, "/opt/lib"), ("hardlink", "/opt/lib/{stdcxx}", STDCXX), ("tar",)], True),
    ("a run path with a token glibc does not know, kept as written",
     [("move", USR + "/libstdc++.so.6*", "/opt/$FOO"), ("rpath", "/opt/plugins/vx40.so", "/opt/$FOO")], True,
     X86),
    # (qemu -L follows an absolute link on this machine: judged in a chroot only.)
    ("libstdc++ an absolute link to a file the root has",
     [("move", STDCXX, "/opt/x"), ("remove", USR + "/libstdc++.so.6"),
      ("symlink", "/opt/x/{stdcxx}", USR + "/libstdc++.so.6")], True, X86),
    ("a dangling link where libstdc++ is looked for first",
     [("symlink", "/nowhere/libstdc++.so.6", "{first}/libstdc++.so.6")], True),
    # Where the loader stops: what it opens first and cannot take.
    ("a loop of links named libstdc++.so.6 first in the search",
     [("symlink", "libstdc++.so.6", "{first}/libstdc++.so.6")], False, X86),
    ("a FIFO named libstdc++.so.6 first in the search", [("fifo", "{first}/libstdc++.so.6")], False),
    ("a FIFO for the cache", [("fifo", "/etc/ld.so.cache")], False),
    ("a folder named libstdc++.so.6", [("mkdir", "{first}/libstdc++.so.6")], False),
    ("a text file named libstdc++.so.6", [("write", "{first}/libstdc++.so.6", "INPUT(x)\n")], False),
    ("a libstdc++ cut short", [("head", STDCXX, "{first}/libstdc++.so.6", 4096)],
     False),
    ("another CPU's file named libstdc++.so.6 (skipped)", [("other-cpu", "{first}/libstdc++.so.6")], True),
    # Capability subfolders every x86-64 CPU searches first.
    ("libstdc++ in tls/ only", [("move", USR + "/libstdc++.so.6*", USR + "/tls")], True),
    ("libstdc++ in x86_64/ only", [("move", USR + "/libstdc++.so.6*", USR + "/x86_64")], True, X86),
    ("a newer libstdc++ in tls/, bullseye's beside it",
     [("copy-in", "{newer}", USR + "/tls/libstdc++.so.6")], False, OLD),
    ("libstdc++ in tls/ of a folder in the cache",
     [("move", USR + "/libstdc++.so.6*", "/opt/vx/lib/tls"), ("write", "/etc/ld.so.conf", "/opt/vx/lib\n"),
      ("ldconfig",)], True, X86),
    ("the cache names a file that is gone",
     [("move", USR + "/libstdc++.so.6*", "/opt/vx/lib"), ("write", "/etc/ld.so.conf", CONF_OPT),
      ("ldconfig",), ("remove", "/opt/vx/lib/libstdc++.so.6*")], False, X86),
    # Capability subfolders only some CPUs search (glibc-hwcaps from glibc
    # 2.33, the legacy platforms before 2.37): judged per CPU (None: what
    # the loader makes of it depends on the CPU and the glibc).
    ("libstdc++ only in glibc-hwcaps/x86-64-v2/",
     [("move", USR + "/libstdc++.so.6*", USR + "/glibc-hwcaps/x86-64-v2"),
      ("says", "a subfolder the loader takes libraries from only on a CPU with x86-64-v2")], None, X86),
    ("libstdc++ only in haswell/", [("move", USR + "/libstdc++.so.6*", USR + "/haswell")], None, X86),
    ("a copy of libstdc++ in glibc-hwcaps/x86-64-v3/, the same bytes",
     [("copy", STDCXX, USR + "/glibc-hwcaps/x86-64-v3/libstdc++.so.6")], True, X86),
    ("a newer libstdc++ in haswell/, bullseye's beside it",
     [("copy-in", "{newer}", USR + "/haswell/libstdc++.so.6")], None, {"x86_64"}),
    ("libstdc++ in glibc-hwcaps/x86-64-v3/ of a folder in the cache",
     [("move", USR + "/libstdc++.so.6*", "/opt/vx/lib/glibc-hwcaps/x86-64-v3"),
      ("write", "/etc/ld.so.conf", "/opt/vx/lib\n"), ("ldconfig",)], None, X86),
    ("libstdc++ in haswell/ of a folder in the cache",
     [("move", USR + "/libstdc++.so.6*", "/opt/vx/lib/haswell"), ("write", "/etc/ld.so.conf", "/opt/vx/lib\n"),
      ("ldconfig",)], None, X86),
    # /etc/ld.so.preload: loaded first, serving a NEEDED of its SONAME; one
    # that is not there is passed by with a warning.
    ("libstdc++ only where /etc/ld.so.preload names it",
     [("move", USR + "/libstdc++.so.6*", "/opt/pre"), ("write", "/etc/ld.so.preload", "/opt/pre/{stdcxx}\n"),
      ("says", "(from /etc/ld.so.preload)")], True),
    ("/etc/ld.so.preload names a file the root does not have",
     [("write", "/etc/ld.so.preload", "/opt/none/libnothing.so libnothing.so.1\n"),
      ("says", "cannot be preloaded")], True),
    # A loop at a folder is passed by; one at the library's own name ends
    # that list of folders (an RPATH's), and the loader goes on.
    ("a loop of links at the tls folder", [("symlink", "tls", "{first}/tls")], True, X86),
    ("a loop of links named libstdc++.so.6 in the plug-in's RPATH",
     [("rpath", "/opt/plugins/vx40.so", "/opt/loop"), ("symlink", "libstdc++.so.6", "/opt/loop/libstdc++.so.6")],
     True, X86),
    # 4,000 configuration files, each including its folder again: the
    # loader never reads them, preflight reads each once.
    ("4000 files in ld.so.conf.d, each including them all",
     [("move", USR + "/libstdc++.so.6*", "/opt/vx/lib"), ("write", "/etc/ld.so.conf", CONF_OPT),
      ("includes", 4000)], False),
    ("no /lib64 link to the loader",
     [("remove", "/lib64/ld-linux-x86-64.so.2"), ("says", "make the link programs name")], False, X86),
    # A foreign root's cache: this machine's ldconfig writes none of its
    # CPU's entries; the root's own, under qemu-user, does.
    ("libstdc++ in a folder of ld.so.conf, this machine's ldconfig run",
     [("move", USR + "/libstdc++.so.6*", "/opt/vx/lib"), ("write", "/etc/ld.so.conf", CONF_OPT),
      ("ldconfig",), ("says", "another CPU's ldconfig made it"), ("says", "qemu-mipsel")], False, {"mipsel"}),
    ("the same, the root's own ldconfig run under qemu-user",
     [("move", USR + "/libstdc++.so.6*", "/opt/vx/lib"), ("write", "/etc/ld.so.conf", CONF_OPT),
      ("root-ldconfig",)], True, {"mipsel"}),
    ("a libstdc++ older than GCC 5 (no GLIBCXX_3.4.21)",
     [("rename-versions", STDCXX, BEFORE_GCC5), ("says", "every flavour needs GLIBCXX_3.4.21")], False),
    # Input preflight refuses with words, while the root's loader has its say.
    ("the root as a gzipped cpio (an initramfs)", [("cpio",), ("bad-input", "a cpio archive")], True),
    ("the plug-in cut short after 300 bytes",
     [("head", "/opt/plugins/vx40.so", "/opt/plugins/vx40.so", 300), ("bad-input", "damaged")], False),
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
    ("/etc/ld.so.preload names libstdc++ (musl reads no such file)",
     [("move", USR + "/libstdc++.so.6*", "/opt/pre"), ("write", "/etc/ld.so.preload", "/opt/pre/{stdcxx}\n")],
     False),
    ("a libstdc++ older than GCC 5 (musl checks no version)", [("rename-versions", STDCXX, BEFORE_GCC5)], True),
]

# An x86-64 musl root given the x86-64 glibc flavour: no flavour is built
# for it (and the root has no libstdc++ built for musl).
X86_MUSL_VARIANTS = [
    ("as made (musl's loader, glibc's build)", [("says", "no flavour is built for this root's loader")], False),
]
TABLES = {"x86_64": "VARIANTS", "x86_64-new": "VARIANTS", "mipsel": "VARIANTS",
          "mipsel-musl": "MUSL_VARIANTS", "x86_64-musl": "X86_MUSL_VARIANTS"}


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


def rename_versions(path, renames):
    """Version names replaced in a copy of PATH, each by one of the same length."""
    data = open(path, "rb").read()
    for old, new in renames:
        data = data.replace(old.encode() + b"\0", new.encode() + b"\0")
    replace_file(path, data)


def write_cpio(root, path):
    """ROOT as a gzipped cpio in the "newc" format, as an initramfs is made."""
    with gzip.open(path, "wb") as out:
        number = 0
        for folder, dirs, files in os.walk(root):
            for name in sorted(dirs + files) + ([] if folder != root else ["."]):
                full = os.path.normpath(os.path.join(folder, name))
                st = os.lstat(full)
                if stat.S_ISLNK(st.st_mode):
                    data = os.readlink(full).encode()
                elif stat.S_ISREG(st.st_mode):
                    data = open(full, "rb").read()
                else:
                    data = b""
                number += 1
                cpio_entry(out, os.path.relpath(full, root), st.st_mode, number, data)
        cpio_entry(out, "TRAILER!!!", 0, 0, b"")


def cpio_entry(out, name, mode, number, data):
    fields = [number, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0]
    head = b"070701" + b"".join(b"%08X" % f for f in fields) + name.encode() + b"\0"
    out.write(head + b"\0" * (-len(head) % 4) + data + b"\0" * (-len(data) % 4))


def change(root, step, cpu, fields, tools):
    step = tuple(part.format(**fields) if isinstance(part, str) else part for part in step)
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
    elif what == "copy":
        dest = inside(root, step[2])
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copy(glob.glob(inside(root, step[1]))[0], dest)
    elif what == "rename-versions":
        for path in glob.glob(inside(root, step[1])):
            rename_versions(path, step[2])
    elif what == "includes":
        folder = inside(root, "/etc/ld.so.conf.d")
        os.makedirs(folder, exist_ok=True)
        for n in range(step[1]):
            with open(os.path.join(folder, "%d.conf" % n), "w") as f:
                f.write("include /etc/ld.so.conf.d/*.conf\n")
    elif what == "root-ldconfig":
        os.makedirs(inside(root, "/sbin"), exist_ok=True)
        shutil.copy(tools["ldconfig"], inside(root, "/sbin/ldconfig"))
        subprocess.run(["qemu-mipsel", inside(root, "/sbin/ldconfig"), "-r", root], check=True,
                       capture_output=True)
    elif what == "merged-usr":
        for path in glob.glob(inside(root, CPUS[cpu]["libc"] + "/*")):
            os.rename(path, inside(root, CPUS[cpu]["libs"] + "/" + os.path.basename(path)))
        shutil.rmtree(inside(root, "/lib"))
        os.symlink(step[1], inside(root, "/lib"))


# The hosts a root may be given (--host NAME=PATH): how each is run to load
# the plug-in named by VX40_PLUGIN (the stand-in host runs two rounds).
HOST_ARGS = {"exported": ["2", "1000000000"], "unexported": [], "oldabi": ["2", "1000000000"]}


# CPUs told apart on x86-64 glibc roots: this machine's features masked
# (the names of glibc 2.33 on, and of before, each ignored by the other),
# from none down to a baseline x86-64.
MASKS = ["", "-AVX512F,-AVX512F_Usable", "-AVX2,-AVX2_Usable,-AVX512F,-AVX512F_Usable",
         "-AVX2,-AVX2_Usable,-AVX512F,-AVX512F_Usable,-SSE4_2,-SSSE3,-POPCNT"]


def chrooted(cpu):
    return CPUS[cpu]["list"]("")[0] == "chroot"


def loader_loads(root, cpu, host, tunables=""):
    """The root's loader, confined to the root, lists the plug-in (or runs
    the host that loads it), its CPU's features masked by TUNABLES: loaded,
    and why not."""
    if host:
        command = CPUS[cpu]["list"](root)[:-1] + [inside(root, "/opt/host/host")] + HOST_ARGS[host]
        if command[0] == "chroot":
            command = ["chroot", root, "/opt/host/host"] + HOST_ARGS[host]
    else:
        command = CPUS[cpu]["list"](root) + ["--list", "/opt/plugins/vx40.so"]
    env = dict(os.environ, VX40_PLUGIN="/opt/plugins/vx40.so")
    if tunables:
        env["GLIBC_TUNABLES"] = "glibc.cpu.hwcaps=" + tunables
    try:
        r = subprocess.run(command, capture_output=True, text=True, timeout=60 if host else 10, env=env)
    except subprocess.TimeoutExpired:
        return False, "still waiting"
    said = r.stdout + r.stderr
    # musl's loader binds every symbol when it lists: the host's are the
    # host's to give (preflight leaves them "not checked" without a host).
    # glibc's warns of a preload it cannot load, and goes on.
    bad = [line.strip() for line in said.splitlines()
           if ("not found" in line or "rror" in line or "undefined symbol" in line)
           and (host or "symbol not found" not in line) and "cannot be preloaded" not in line]
    host_symbols_only = not host and not bad and "symbol not found" in said
    loaded = (r.returncode == 0 or host_symbols_only) and not bad
    return loaded, "" if loaded else (bad or [f"exit {r.returncode}"])[0]


def cpu_of(search_path):
    """The CPU as vx40-preflight's --cpu names it, from the subfolders the
    loader's debug output says it searches."""
    parts = set(search_path.replace(":", "/").split("/"))
    levels = [int(n) for n in re.findall(r"glibc-hwcaps/x86-64-v(\d)", search_path)]
    names = (["x86-64-v%d" % max(levels)] if levels else []) + \
        [p for p in ("haswell", "xeon_phi", "avx512_1") if p in parts]
    return ",".join(names) or "x86-64"


def cpus_seen(work, cpu, runtime, library):
    """Each CPU the masks give, as --cpu names it, with its mask: one CPU,
    this machine's, for the roots that are not x86-64 glibc ones."""
    if cpu not in X86:
        return {"": ""}
    root = os.path.join(work, "probe")
    subprocess.run(["cp", "-al", runtime, root], check=True)
    os.makedirs(inside(root, "/opt/plugins"))
    shutil.copy(library, inside(root, "/opt/plugins/vx40.so"))
    seen = {}
    for mask in MASKS:
        r = subprocess.run(CPUS[cpu]["list"](root) + ["--inhibit-cache", "--list", "/opt/plugins/vx40.so"],
                           capture_output=True, text=True, timeout=10,
                           env=dict(os.environ, LD_DEBUG="libs", GLIBC_TUNABLES="glibc.cpu.hwcaps=" + mask))
        found = re.search(r"search path=(\S+)", r.stderr)
        if found:
            seen.setdefault(cpu_of(found.group(1)), mask)
    shutil.rmtree(root)
    return seen


def preflight_says(build, root, given, host, cpu=""):
    """The verdict on GIVEN (the root folder, or a tar of it), the plug-in
    named by its path in the folder, on CPU: True, False, "not known" (exit
    3), or None for an error, with the first failure or the error."""
    r = subprocess.run([os.path.join(build, "vx40-preflight"), given, inside(root, "/opt/plugins/vx40.so"),
                        "--as", "/opt/plugins/vx40.so"] + (["--host", "/opt/host/host"] if host else []) +
                       (["--cpu", cpu] if cpu else []),
                       capture_output=True, text=True, timeout=300)
    if r.returncode not in (0, 1, 3):
        return None, f"exit {r.returncode}: {r.stderr.strip()}", r.stderr
    # The first failure and what to do about it.
    lines = r.stdout.splitlines()
    first = next((i for i, line in enumerate(lines) if " FAIL " in line), None)
    fail = "" if first is None else lines[first].strip() + "".join(
        "\n               " + line.strip() for line in lines[first + 1:first + 2] if "what to do:" in line)
    return {0: True, 1: False, 3: "not known"}[r.returncode], fail, r.stdout


def said(verdict):
    return {True: "will load", False: "will not load", "not known": "not known"}.get(verdict, "ERROR")


def make_root(work, cpu, runtime, library, steps, hosts, fields, tools):
    """The runtime's root with the plug-in at /opt/plugins, changed by STEPS."""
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
        if chrooted(cpu):
            os.mknod(inside(root, "/dev/null"), stat.S_IFCHR | 0o666, os.makedev(1, 3))
    for step in steps:
        if step[0] not in ("tar", "cpio", "host", "bad-input", "says"):
            change(root, step, cpu, fields, tools)
    return root, host


def by_cpu(build, root, given, host, cpu, cpus):
    """The loader and preflight on each CPU: the loader's verdicts (this
    machine's CPU first), preflight's with the first failure, lines for
    CPUs judged apart, and whether they all agree."""
    loader = {name: loader_loads(root, cpu, host, mask) for name, mask in cpus.items()}
    verdict, fail, out = preflight_says(build, root, given, host)
    same = len({loaded for loaded, _ in loader.values()}) == 1
    if verdict in (True, False, None):
        return loader, (verdict, fail, out), same and verdict == next(iter(loader.values()))[0], []
    # Not known: each CPU named must agree with the loader on it.
    lines, agree = [], True
    for name, (loaded, reason) in loader.items():
        on, _, _ = preflight_says(build, root, given, host, name)
        agree = agree and on == loaded
        lines.append("    %-32s loader: %-8s preflight --cpu: %s%s" % (
            name, "loads" if loaded else "refused", said(on), "" if on == loaded else "  DISAGREE: " + reason))
    return loader, (verdict, fail, out), agree, lines


def judge(variant, work, cpu, runtime, library, build, hosts, fields, tools, cpus):
    """One root made and judged both ways: a line, and whether it held."""
    name, steps, meant, *_ = variant
    root, host = make_root(work, cpu, runtime, library, steps, hosts, fields, tools)
    given = root
    if ("tar",) in steps:
        given = root + ".tar"
        subprocess.run(["tar", "-C", root, "-cf", given, "."], check=True)
    if ("cpio",) in steps:
        given = root + ".cpio.gz"
        write_cpio(root, given)
    bad_input = next((step[1] for step in steps if step[0] == "bad-input"), None)
    says = [step[1] for step in steps if step[0] == "says"]
    started = time.monotonic()
    loader, (verdict, fail, out), agree, lines = by_cpu(build, root, given, host, cpu, cpus)
    took = time.monotonic() - started
    if given != root:
        os.unlink(given)
    shutil.rmtree(root)
    loaded, why = next(iter(loader.values()))  # on this machine's CPU
    mixed = len({v for v, _ in loader.values()}) > 1
    if bad_input is not None:
        # Input it refuses, whatever the loader makes of the folder.
        agree = verdict is None and bad_input in fail
    # What it must say, besides its verdict (words no loader gives).
    unsaid = [words for words in says if words not in out]
    ok = agree and (meant is None or (loaded == meant and not mixed)) and not unsaid
    line = "%-48s loader: %-8s preflight: %-14s %s" % (
        name, "by CPU" if mixed else "loads" if loaded else "refused",
        "refuses it" if bad_input is not None and verdict is None else said(verdict),
        "" if ok else ("DISAGREE: " if not agree else "UNSAID: " + "; ".join(unsaid) + " "
                       if unsaid else "NOT AS MEANT: ") + (why or fail))
    if took > 20:
        line += "  (%.0f s)" % took
    if verdict is False and not loaded or bad_input is not None:
        line += ("\n    loader:    " + why if why else "") + "\n    preflight: " + fail
    return "\n".join([line] + lines), ok


def installed_root(work, packages):
    """A root of this machine's installed Debian PACKAGES, their files
    copied (links kept, each folder a folder whatever this machine's
    merged /usr makes of it)."""
    root = os.path.join(work, "installed")
    listed = subprocess.run(["dpkg", "-L"] + packages, capture_output=True, text=True, check=True).stdout
    for path in listed.split("\n"):
        if not path.startswith("/") or path == "/.":
            continue
        dest = root + path
        if os.path.isdir(path) and not os.path.islink(dest):
            os.makedirs(dest, exist_ok=True)
        elif os.path.lexists(path) and not os.path.lexists(dest):
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            if os.path.islink(path):
                os.symlink(os.readlink(path), dest)
            else:
                shutil.copy2(path, dest)
    return root


def main(argv):
    hosts = dict(a.split("=", 1)[1].split("=", 1) for a in argv[1:] if a.startswith("--host="))
    tools = dict(a[2:].split("=", 1) for a in argv[1:] if a.startswith("--ldconfig="))
    args = [a for a in argv[1:] if not a.startswith(("--host=", "--ldconfig="))]
    if len(args) != 4 or args[1] not in CPUS or any(h not in HOST_ARGS for h in hosts):
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    build, cpu, runtime, library = args
    if chrooted(cpu) and os.geteuid() != 0:
        print("preflight-roots: skipped: chroot needs root")
        return 77
    variants = [v for v in globals()[TABLES[cpu]] if len(v) < 4 or cpu in v[3]]
    wanted = {step[1] for v in variants for step in v[1] if step[0] == "host"}
    if wanted - set(hosts):
        print("preflight-roots: no --host=%s=PATH given" % "=PATH, --host=".join(sorted(wanted - set(hosts))),
              file=sys.stderr)
        return 2
    if any(step[0] == "root-ldconfig" for v in variants for step in v[1]) and "ldconfig" not in tools:
        print("preflight-roots: no --ldconfig=PATH given", file=sys.stderr)
        return 2
    work = tempfile.mkdtemp(prefix="vx40-roots-", dir="/var/tmp")
    failures = 0
    try:
        if runtime.startswith("packages:"):
            runtime = installed_root(work, runtime.removeprefix("packages:").split(","))
        fields = dict(CPUS[cpu], stdcxx=os.path.basename(
            (sorted(glob.glob(inside(runtime, CPUS[cpu]["libs"] + "/libstdc++.so.6.0.*"))) or ["none"])[0]))
        cpus = cpus_seen(work, cpu, runtime, library)
        if cpu in X86:
            print("CPUs told apart here: " + "; ".join(cpus), flush=True)
        for variant in variants:
            line, ok = judge(variant, work, cpu, runtime, library, build, hosts, fields, tools, cpus)
            print(line, flush=True)
            failures += not ok
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("preflight-roots: %s: %d roots, %d agree with the root's loader, %d not; %d CPUs told apart" % (
        cpu, len(variants), len(variants) - failures, failures, len(cpus)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
