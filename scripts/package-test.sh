#!/usr/bin/env bash
# The tools' package as a new user gets it: a brand-new minimal Debian root
# of this machine's release (debootstrap --variant=minbase; the bare root is
# cached by release and mirror), the package installed with apt from its
# .deb (its dependencies from the mirror), the demo run, vx40-preflight
# judging a bullseye root, then the package purged: nothing of it may be
# left; every program names the commit of the clone it was made from. Mounts
# are taken down and the root removed whatever happens.
#   scripts/package-test.sh DEB BULLSEYE_ROOT      as root
# BULLSEYE_ROOT: a Debian 11 x86-64 root (its loader and libraries), as the
# test command's baseline runtime has one.
# Exit status: 0 all held, 1 a step failed (it is named), 2 usage.
set -euo pipefail
main() {
cd "$(dirname "$0")/.."
. scripts/debian-mirror.sh
[ $# -eq 2 ] || { echo "usage: scripts/package-test.sh DEB BULLSEYE_ROOT" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "package-test: must run as root (debootstrap, chroot)" >&2; exit 2; }
deb=$(realpath "$1"); bullseye=$(realpath "$2")
[ -f "$deb" ] && [ -d "$bullseye" ] || { echo "package-test: no $1 or no $2" >&2; exit 2; }
command -v debootstrap > /dev/null || {
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap > /dev/null
}
suite=$(debian_suite); mirror=$(debian_mirror)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/vx40
bare=$cache/minbase-$suite-$(printf '%s' "$mirror" | sha256sum | cut -c1-12).tar
root=$(mktemp -d /var/tmp/vx40-package-root.XXXXXX)
cleanup() {
  findmnt -rn -o TARGET | grep -F "$root/" | sort -r | while read -r m; do
    umount "$m" 2> /dev/null || umount -l "$m"
  done
  rm -rf --one-file-system "$root"; rm -f "$root".*
}
trap cleanup EXIT
trap 'exit 130' INT TERM
if [ ! -f "$bare" ]; then
  echo "package-test: debootstrap --variant=minbase $suite (cached for the next run)"
  mkdir -p "$cache"
  debootstrap --variant=minbase "$suite" "$root" "$mirror" > "$root.log" 2>&1 ||
    { tail -n 20 "$root.log"; rm -f "$root.log"; echo "package-test: debootstrap failed"; exit 1; }
  rm -f "$root.log"
  tar -C "$root" -cf "$bare.part" . && mv "$bare.part" "$bare"
else
  tar -C "$root" -xf "$bare"
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev"
mkdir -p "$root/tmp/given"
cp "$deb" "$root/tmp/given/"
cp -a "$bullseye" "$root/tmp/given/bullseye"
inside() {  # command line, in the root with a clean environment
  chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb DEBIAN_FRONTEND=noninteractive \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -c "$1" < /dev/null
}
step() {  # what, command line: runs it; its output shown on failure
  if ! inside "$2" > "$root.step.log" 2>&1; then
    tail -n 30 "$root.step.log"; echo "package-test: FAILED: $1"; exit 1
  fi
  echo "package-test: $1"
}
find_all() { inside "find / -xdev -path /proc -prune -o -path /tmp -prune -o -print | sort"; }
find_all > "$root.before"
step "installed with apt" "apt-get update -qq && apt-get install -y -qq --no-install-recommends /tmp/given/$(basename "$deb")"
inside "dpkg -L vx40-tools" > "$root.files"
step "the demo runs: $(inside "vx40-bench --rounds 6 2>&1 | tail -n 1")" "vx40-bench --rounds 6"
# Each program names the commit the package was made from, as a build in
# the clone does (the package's tree has no .git: its maker recorded it).
cmake -DSRC="$PWD" -DRECORD="$root.commit" -P cmake/version_info.cmake
commit=$(cat "$root.commit")
step "every program names its commit: $commit" \
  "for p in vx40-bench vx40-ups vx40-conform vx40-report vx40-preflight; do \$p --version | grep -qxF 'commit $commit' || { \$p --version; exit 1; }; done"
step "man vx40-ups and bash completion there" \
  "test -s /usr/share/man/man1/vx40-ups.1.gz && grep -q -- --tap /usr/share/bash-completion/completions/vx40-ups"
# vx40-conform grades the installed bench as its host, on a pseudo-terminal.
conform="cd /tmp && (vx40-conform --pty --link /tmp/ups --line-rate --case lost-46 --case chksum-44 --quiet --json /tmp/conform.json & c=\$!; \
  for i in \$(seq 100); do [ -e /tmp/ups ] && break; sleep 0.1; done; \
  vx40-bench --port /tmp/ups --rounds 100000 --quiet > /dev/null 2>&1 & b=\$!; wait \$c; s=\$?; kill \$b; wait \$b; exit \$s)"
step "vx40-conform grades the installed bench" "$conform"
echo "package-test: $(tail -n 1 "$root.step.log")"
verdicts=$(inside "vx40-preflight /tmp/given/bullseye 2>&1" || true)
loads=$(grep -c 'verdict: will load' <<< "$verdicts" || true)
step "vx40-preflight judges a bullseye root: $loads of $(grep -c 'verdict:' <<< "$verdicts" || true) flavours will load ($(awk '/^\// { name = $NF; gsub(/[()]/, "", name) } /verdict: will load/ { print name }' <<< "$verdicts" | paste -sd' ' -))" \
  "vx40-preflight /tmp/given/bullseye"

step "purged" "apt-get purge -y -qq vx40-tools && apt-get autoremove --purge -y -qq"
# Each of its paths that was not there before it came is gone.
left=$(while read -r f; do
    [ "$f" = "/." ] || grep -q -x -F "$f" "$root.before" || ! inside "test -e '$f'" || echo "$f"
  done < "$root.files")
rm -f "$root.files"
[ -z "$left" ] || { echo "package-test: FAILED: left after purge: $left"; exit 1; }
find_all > "$root.after"
added=$(comm -13 "$root.before" "$root.after" | grep -v -E '^/(var/(lib|cache|log)/(apt|dpkg)|var/log|root|etc/ld.so.cache)' || true)
rm -f "$root.before" "$root.after"
[ -z "$added" ] || { echo "package-test: FAILED: files added and not removed: $(echo $added | head -c 600)"; exit 1; }
echo "package-test: nothing of it left; the root as it was but for apt's and dpkg's own records"
}
main "$@"
