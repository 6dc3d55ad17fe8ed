#!/usr/bin/env bash
# Makes the tools' Debian package, vx40-tools_VERSION_amd64.deb, with
# dpkg-buildpackage from a copy of the working tree (tracked and untracked
# files, not what .gitignore leaves out), and checks it with lintian. The
# copy has no .git: the clone's commit (with "+changes" when the tree
# differs from it) is recorded in it, and the tools' --version names it.
#   scripts/package.sh OUTDIR [FLAVOURS]
# FLAVOURS: a folder of the plug-in's flavours (NAME/lib/vx40.so, as the test
# command stages them in build/flavours), packed for vx40-preflight.
# Prints the package's path last. Exit status: 0 made and lintian clean,
# 1 the build failed or lintian found an error or a warning, 2 usage.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: scripts/package.sh OUTDIR [FLAVOURS]" >&2; exit 2; }
out=$(realpath -m "$1")
flavours=${2:+$(realpath "$2")}
mkdir -p "$out"
work=$(mktemp -d /var/tmp/vx40-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/vx40-tools"
# When the caller compiles through ccache (CMAKE_CXX_COMPILER_LAUNCHER), the
# copy's own folder must not keep its objects from being found again: the
# build maps that folder to "." (-ffile-prefix-map), so it is left out of
# what is hashed.
export CCACHE_BASEDIR=$work/vx40-tools CCACHE_NOHASHDIR=1 CCACHE_IGNOREOPTIONS='-ffile-prefix-map=* -fdebug-prefix-map=*'
git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$work/vx40-tools"
cmake -DSRC="$PWD" -DRECORD="$work/vx40-tools/.vx40-commit" -P cmake/version_info.cmake
(
  cd "$work/vx40-tools"
  VX40_FLAVOURS=$flavours dpkg-buildpackage -b -us -uc --no-sign > "$work/build.log" 2>&1
) || { tail -n 40 "$work/build.log"; echo "package: dpkg-buildpackage failed" >&2; exit 1; }
deb=$(ls "$work"/vx40-tools_*_amd64.deb)
cp "$deb" "$out/"
deb="$out/$(basename "$deb")"
# Errors and warnings fail; each override is justified in debian/*.lintian-overrides.
status=0
lintian --fail-on error,warning --tag-display-limit 0 "$deb" > "$out/lintian.log" 2>&1 || status=1
grep -v 'running with root privileges' "$out/lintian.log" || true
[ "$status" -eq 0 ] || { echo "package: lintian found errors or warnings (above)" >&2; exit 1; }
echo "$deb"
