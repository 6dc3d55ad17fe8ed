#!/usr/bin/env bash
# Installs the Debian packages that are missing, and nothing more:
#   scripts/deps.sh           everything the tests need
#   scripts/deps.sh --bench   only what the plug-in and the bench need
# Recommended packages are not installed: every package used is named here.
# No sudo when running as root.
set -euo pipefail
pkgs=(cmake ninja-build g++ libjsoncpp-dev libboost-dev libcli11-dev unicode-data)
if [ "${1:-}" != "--bench" ]; then
  pkgs+=(libgtest-dev libgmock-dev libbenchmark-dev googletest  # the suite and the benchmarks
         ccache                                                  # compiled objects kept between runs
         binutils g++-mipsel-linux-gnu qemu-user                 # the suite on 32-bit MIPS
         libgmp-dev xz-utils make                                # the soft-float runtimes (GCC's configure, its sources)
         gawk bison                                              # the soft-float glibc runtime (glibc's build)
         clang libclang-rt-14-dev                                # the export matrix, the fuzzers
         valgrind                                                # memcheck, the heap tests' counts
         libelf-dev libarchive-dev                               # vx40-preflight
         help2man debhelper dpkg-dev build-essential lintian debootstrap  # the tools' package: made, checked, tried in a new root
         patchelf                                                # vx40-preflight's roots: run paths set on copies
         musl                                                    # vx40-preflight's roots: an x86-64 musl one
         time                                                    # the docs' measured commands (/usr/bin/time)
         python3-junitparser                                     # vx40-conform's JUnit files read as CI reads them
         chromium fonts-wqy-microhei)  # the report page in a real browser, its CJK texts drawn
  # The mutation run and the browser test are Python scripts: any python3 on the PATH will do.
  command -v python3 > /dev/null || pkgs+=(python3)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Another apt or dpkg (an unattended upgrade) may hold the package locks:
# waited for, up to this long, and said.
lock_wait=${VX40_APT_LOCK_WAIT:-600}
apt_waiting() {  # apt-get ARGS...: retried while a lock is held, until lock_wait
  local start=$SECONDS out said=""
  while :; do
    if out=$($SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=5 "$@" 2>&1); then
      printf '%s' "$out" | grep -v '^$' || true
      return 0
    fi
    if ! grep -q 'Could not get lock\|Unable to acquire\|is another process using it' <<< "$out" ||
        [ $((SECONDS - start)) -ge "$lock_wait" ]; then
      printf '%s\n' "$out" >&2
      [ -n "$said" ] && echo "deps.sh: the package lock was still held after ${lock_wait} s" >&2
      return 1
    fi
    [ -n "$said" ] || { said=1; echo "deps.sh: another apt or dpkg holds the package lock; waiting (up to ${lock_wait} s)"; }
    sleep 5
  done
}
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  echo "installing: ${missing[*]}"
  apt_waiting update -qq
  apt_waiting install -y -qq --no-install-recommends "${missing[@]}"
fi
