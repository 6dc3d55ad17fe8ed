#!/usr/bin/env bash
# vx40-preflight's release tarball for an x86-64 workstation:
# vx40-preflight-VERSION-x86_64/ holding the program and every flavour beside
# it (flavours/NAME: lib/vx40.so and its manifest, and what --run needs: the
# flavour's stand-in host bin/vx40-soak and its JsonCpp in host-lib/), so
# that "vx40-preflight ROOT --run" works from the tarball alone. The program
# takes libelf, libarchive and JsonCpp from the workstation (Debian 12:
# libelf1, libarchive13, libjsoncpp25).
#
# usage: scripts/preflight-release.sh BUILD FLAVOURS OUTDIR
#   BUILD holds vx40-preflight; FLAVOURS the flavours as the test command
#   stages them (BUILD/flavours); the tarball's path is printed last.
# Exit status: 0 made, 1 a flavour lacks what --run needs, 2 usage.
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: scripts/preflight-release.sh BUILD FLAVOURS OUTDIR" >&2; exit 2; }
build=$(realpath "$1") flavours=$(realpath "$2") out=$3
version=$(sed -n 's/^project(vx40 VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../CMakeLists.txt")
name=vx40-preflight-$version-x86_64
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/$name/flavours" "$out"
install -m 0755 "$build/vx40-preflight" "$work/$name/"
strip --strip-unneeded "$work/$name/vx40-preflight"  # its debug information stays in the build
for dir in "$flavours"/*/; do
  flavour=$(basename "$dir")
  for need in lib/vx40.so share/vx40/manifest.json bin/vx40-soak host-lib; do
    [ -e "$dir/$need" ] || { echo "preflight-release: $flavour has no $need" >&2; exit 1; }
  done
  mkdir -p "$work/$name/flavours/$flavour"
  cp -a "$dir/lib" "$dir/share" "$dir/bin" "$dir/host-lib" "$work/$name/flavours/$flavour/"
  rm -rf "$work/$name/flavours/$flavour/lib/debug"
done
# The same bytes for the same inputs: names sorted, no owners or times.
tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -C "$work" -cf - "$name" |
  gzip -n -9 > "$out/$name.tar.gz"
echo "$out/$name.tar.gz"
