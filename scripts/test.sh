#!/usr/bin/env bash
# Builds and runs every test, each part once:
#   scripts/test.sh           every part (CI runs this)
#   scripts/test.sh --quick   the daily run: the native suite, the sanitizers,
#                             and the parts the change touches (--help lists them)
# The parts: the native suite, and its tests that talk over lines again with
# every core kept busy; sessions made at random, stopped at random, replayed
# and counted; the same suite with AddressSanitizer and
# UndefinedBehaviorSanitizer, and with ThreadSanitizer; the suite built for
# 32-bit little-endian MIPS (hard-float, Debian's runtime) under qemu-mipsel;
# the suite built soft-float against runtimes made from Debian's sources
# (scripts/softfloat-runtime.sh: musl, and bullseye's glibc; cached) under
# qemu-mipsel on a core without an FPU; each glibc flavour built against
# bullseye's runtime (both CPUs, both string ABIs) with its suite run on
# bullseye's own loader, and every flavour loaded on every runtime beside
# vx40-preflight's verdict; the exported symbols with GCC and clang at three
# optimisation levels; two clean builds compared byte for byte; the release
# tarballs; the tools' Debian package, installed and purged in a new root;
# the report page and the live pages in headless Chromium; the docs'
# commands; the mutation run; then the fuzzers for a bounded time
# (VX40_FUZZ_SECONDS each, default 60). Warnings are errors.
#
# The parts run in three lanes so that no core waits while another works:
# the runtimes (downloaded and built from source once per machine, cached)
# are made in the background at a lower priority from the start; the parts
# that mostly wait on lines, timers and browsers run beside the builds,
# which then run at a lower priority than those tests. Ends with a summary
# of every part, its lane and the time it took. Exit status: 0 every part
# passed, 1 a part failed (named, with its log's end), 2 bad usage.
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD
mode=full
case "${1:-}" in
  "") ;;
  --quick) mode=quick ;;
  -h | --help) sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac
[ $# -le 1 ] || { echo "usage: scripts/test.sh [--quick]" >&2; exit 2; }
t_start=$SECONDS
scripts/deps.sh
jobs=$(nproc)
sums=build/test-summary  # one file a part: its line of the summary
mkdir -p build
rm -rf "$sums" build/baselines-ready && mkdir -p "$sums"
lane_name=main

# The parts in the summary's order.
PARTS=(runtimes native ups-latency conform under-load sessions stream-memory control browser live-pages
       sanitizers threads control-sanitized mipsel-hard mipsel-soft mipsel-soft-glibc mipsel-soft-glibc-old
       x86_64-cxx11 x86_64-old mipsel-cxx11 mipsel-old flavours preflight exports reproducible release
       package package-test docs fuzzers mutants mutants-tools)
order() {  # part: its place in PARTS, for the summary's order
  local i
  for i in "${!PARTS[@]}"; do [ "${PARTS[$i]}" = "$1" ] && { printf '%02d' "$i"; return; }; done
  echo "test.sh: $1 is not in PARTS" >&2; exit 1
}
part_name="" part_start=$SECONDS
declare -A built_in=()  # suite: the seconds its build took, when built before its part
part() {  # name: starts a part (a build made for it earlier counts in its time)
  part_name=$1 part_start=$((SECONDS - ${built_in[$1]:-0}))
  echo "== $1 =="
}
said() {  # text: the part's line in the summary, with its lane and its time
  printf '%-22s %-8s %-88s %5d s\n' "$part_name" "$lane_name" "$1" $((SECONDS - part_start)) \
    > "$sums/$(order "$part_name").$part_name"
}
also() {  # text: a line of its own in the summary, under the part just run
  printf '%-28s %s\n' "" "$1" >> "$sums/$(order "$part_name").$part_name"
}

# ---------------------------------------------------------------- lanes
# A lane is a list of parts run in order in the background, in a process
# group of its own (ended with the run), its output in build/lane-NAME.log.
declare -A lane_pid=()
end_lanes() {
  local p
  for p in "${lane_pid[@]}"; do kill -TERM -- "-$p" 2> /dev/null || true; done
}
trap end_lanes EXIT
trap 'exit 130' INT TERM HUP
lane() {  # name, niceness, parts...
  local name=$1 niceness=$2; shift 2
  echo "== lane $name (in the background: build/lane-$name.log): $* =="
  set -m  # the lane's own process group
  rm -f "build/lane-$name.ended"
  (
    trap 'touch "build/lane-$name.ended"' EXIT  # said to baselines_wait, passed or failed
    lane_name=$name
    renice -n "$niceness" -p "$BASHPID" > /dev/null
    for p in "$@"; do "p_${p//-/_}"; done
  ) > "build/lane-$name.log" 2>&1 < /dev/null &
  lane_pid[$name]=$!
  set +m
}
baselines_wait() {  # the runtimes lane's first steps (Debian's mipsel, bullseye's), or its failure
  while [ ! -f build/baselines-ready ] && [ ! -f build/lane-runtimes.ended ]; do sleep 2; done
  [ -f build/baselines-ready ] || lane_wait runtimes
}
lane_wait() {  # name: waits for the lane; its failure ends the run
  local pid=${lane_pid[$1]:-}
  [ -n "$pid" ] || return 0
  unset "lane_pid[$1]"
  if ! wait "$pid"; then
    tail -n 60 "build/lane-$1.log"
    echo "lane $1: FAILED (all of it in build/lane-$1.log)"
    exit 1
  fi
  echo "== lane $1: done =="
}

# ---------------------------------------------------------------- suites
# Compiled objects are kept outside the clone by ccache, keyed by the
# compiler, its command and the preprocessed source: a run after another
# compiles only what changed. Paths below the clone are hashed relative to
# it. The reproducibility check compiles without it; the package through it.
export CCACHE_DIR=${VX40_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/vx40}/ccache
export CCACHE_BASEDIR=$here CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-6G}
launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
mkdir -p "$CCACHE_DIR"
ccache --zero-stats > /dev/null
configure() {  # build dir, cmake options...
  local dir=$1; shift
  # A toolchain file is read when a build folder is made, and only then.
  if [ -f "$dir/CMakeCache.txt" ]; then
    local keep=() a
    for a in "$@"; do [[ $a == -DCMAKE_TOOLCHAIN_FILE=* ]] || keep+=("$a"); done
    set -- "${keep[@]}"
  fi
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX40_TESTS=ON "${launcher[@]}" "$@" > /dev/null
}
build_suite() {  # build dir, cmake options...: configured and built at a lower priority
  configure "$@"
  nice -n 10 cmake --build "$1" -j "$jobs"
}
prebuild() {  # part, build dir, cmake options...: its suite built ahead of its part
  local name=$1 t0=$SECONDS; shift
  echo "== $name: build =="
  build_suite "$@"
  built_in[$name]=$((SECONDS - t0))
}
test_suite() {  # build dir, ctest options...: its suite (every test but those chosen out)
  local dir=$1; shift
  # A test that hangs fails after ten minutes instead of holding the run.
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 "$@" > "$dir/ctest.log" 2>&1 ||
    { tail -n 60 "$dir/ctest.log"; echo "$part_name: FAILED"; exit 1; }
  tail -n 3 "$dir/ctest.log"
}
suite_said() {  # build dir: the suite's totals as the summary line
  said "$(grep -E 'tests passed|tests failed' "$1/ctest.log")"
}
run_suite() {  # name, build dir, cmake options...: built, then run
  local name=$1 dir=$2; shift 2
  part "$name"
  build_suite "$dir" "$@"
  # The tests that mostly wait on lines for minutes run in their own part.
  test_suite "$dir" -LE line-bound
  suite_said "$dir"
}
# Builds made only to run a suite under a sanitizer or an emulator: line
# tables are all a failure's report needs (full debug information takes
# about half their compile time), and the sanitizers at -O1, as their
# documentation advises. The builds that ship (native, the flavours, musl
# soft-float's release) keep RelWithDebInfo as it is. Every build but the
# native one compiles the tools and the tests a few sources to a unit
# (VX40_UNITY; the plug-in always one unit a source): the native build, one
# a source, keeps each source's own includes honest.
SUITE_ONLY=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DVX40_UNITY=ON)
SANITIZED=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DVX40_UNITY=ON)
fail_with() {  # log: prints it and fails the part
  cat "$1"; echo "$part_name: FAILED"; exit 1
}
bullseye() { scripts/baseline-runtime.sh "$1" "$2" | tail -n 1; }

# ---------------------------------------------------------------- parts
# Soft-float and bullseye runtimes: built once per machine and kept outside
# the clone (a cached one is found at once).
p_runtimes() {
  part runtimes
  scripts/mipsel-sysroot.sh build-mipsel-sysroot
  local cpu abi
  for cpu in x86_64 mipsel; do for abi in cxx11 old; do bullseye $cpu $abi > /dev/null; done; done
  touch build/baselines-ready  # the parts that need no soft-float runtime may begin
  runtime=$(scripts/softfloat-runtime.sh | tail -n 1)
  glibc_runtime=$(scripts/softfloat-runtime.sh glibc | tail -n 1)
  said "soft-float musl and glibc, bullseye x86_64 and mipsel (each string ABI), Debian's mipsel; built once a machine"
  also "soft-float runtimes when built: musl $(cat "$runtime/build-seconds") s, glibc $(cat "$glibc_runtime/build-seconds") s ($(dirname "$runtime"))"
  also "soft-float runtimes: $(cut -d: -f1 "$runtime/fpu-check.txt" "$glibc_runtime/fpu-check.txt" | paste -sd, -): 0 FPU instructions"
}
p_native() { run_suite native build -DVX40_PREFLIGHT=ON; }
p_ups_latency() {  # measured while nothing else runs at the tests' priority
  part ups-latency
  python3 benchmarks/ups_latency.py build | tee build/ups-latency.log
  said "$(tail -n 1 build/ups-latency.log | sed 's/^ups-latency: //')"
}
# The tests that talk over lines again, with every core kept busy: a test
# that holds only on an idle machine fails here, not in a later run.
p_under_load() {
  part under-load
  scripts/under-load.sh build 3 '^(Ups|Bench|BenchFiles)\.' | tee build/under-load.log
  said "$(tail -n 1 build/under-load.log | sed 's/^under-load: //') (the ups and bench tests)"
}
# Sessions made at random (a bus through the tap or not, faults, delays),
# each stopped at a random moment: every recording replays both ways, every
# summary equals what a reader of the line counted.
p_sessions() {
  part sessions
  python3 tests/sessions_property.py build --sessions "${VX40_SESSIONS:-200}" --seed 1 | tee build/sessions.log
  said "$(tail -n 1 build/sessions.log | sed 's/^sessions: //')"
}
# vx40-conform against the hosts the tests know (the bench learnt and passing,
# one unit and a bus; hosts wrong on purpose): minutes each, mostly waiting
# on pseudo-terminals, so all at once, beside the builds.
p_conform() {
  part conform
  local dir=build
  ctest --test-dir "$dir" --output-on-failure -L line-bound -j 5 --timeout 900 > build/conform.log 2>&1 ||
    fail_with build/conform.log
  said "$(grep -E 'tests passed|tests failed' build/conform.log) (vx40-conform: $(grep -oE 'conform\.hosts_[a-z]+ .*Passed +[0-9.]+ sec' build/conform.log |
    sed -E 's/^conform\.hosts_([a-z]+) .*Passed +([0-9.]+) sec/\1 \2 s/' | paste -sd, -))"
}
p_stream_memory() {
  part stream-memory
  python3 benchmarks/stream_memory.py build | tee build/stream-memory.log
  said "$(tail -n 1 build/stream-memory.log | sed 's/^stream-memory: //')"
}
# The control interface (--serve) as a client meets it: bad requests, typed
# and API alike, events from a point, scenarios, token, socket, limits; the
# bench's run stopped, stepped and started; then the example harness, as its
# users run it.
p_control() {
  part control
  python3 tests/control_api.py build > build/control.log 2>&1 || fail_with build/control.log
  python3 tests/control_run.py build >> build/control.log 2>&1 || fail_with build/control.log
  python3 examples/harness.py build >> build/control.log 2>&1 || fail_with build/control.log
  said "$(grep -c '^ok: ' build/control.log) checks passed; the example harness: $(grep -m1 '^raised by' build/control.log)"
}
browser_part() {  # name, command...: a part in headless Chromium (exit 77: no browser)
  local name=$1 status=0; shift
  part "$name"
  "$@" | tee "build/$name.log" || status=$?
  if [ "$status" -eq 77 ]; then
    said "SKIPPED: $(grep -o 'skipped: .*' "build/$name.log")"
  elif [ "$status" -ne 0 ]; then
    echo "$name: FAILED"; exit 1
  fi
}
# The report page: what it draws against the bench's JSON, for the demo and
# for a long run; the README's screenshot is remade.
p_browser() {
  browser_part browser python3 tests/report_browser_test.py build build/report-demo.png
  [ -f "$sums/$(order browser).browser" ] || said "$(grep -E '^(demo|long run):' build/browser.log | paste -sd';' -)"
}
# The live pages: forms to the line and to the bench, the charts following
# 1,000 rounds as they arrive, vx40-conform's rows as its cases end.
p_live_pages() {
  browser_part live-pages python3 tests/live_browser_test.py build build
  [ -f "$sums/$(order live-pages).live-pages" ] ||
    said "$(grep -c '^ok: ' build/live-pages.log) checks passed; screenshots build/live-*.png"
}
p_sanitizers() {
  part sanitizers
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 test_suite build-asan
  suite_said build-asan
}
p_threads() {
  part threads
  TSAN_OPTIONS=halt_on_error=1 test_suite build-tsan
  suite_said build-tsan
}
# The control interface under the sanitizers: its threads (its own, the
# line's, the commands') under ThreadSanitizer, its parsing and buffers
# under AddressSanitizer; a fault ends the program, and the test with it.
p_control_sanitized() {
  part control-sanitized
  TSAN_OPTIONS=halt_on_error=1 python3 tests/control_api.py build-tsan > build/control-tsan.log 2>&1 ||
    fail_with build/control-tsan.log
  TSAN_OPTIONS=halt_on_error=1 python3 tests/control_run.py build-tsan >> build/control-tsan.log 2>&1 ||
    fail_with build/control-tsan.log
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    python3 tests/control_api.py build-asan > build/control-asan.log 2>&1 || fail_with build/control-asan.log
  said "ThreadSanitizer: $(grep -E '^control-(api|run): ' build/control-tsan.log | paste -sd, -); AddressSanitizer: $(tail -n 1 build/control-asan.log | sed 's/^control-api: //')"
}
p_mipsel_hard() {
  run_suite mipsel-hard build-mipsel "${SUITE_ONLY[@]}" -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake \
    -DVX40_MIPSEL_SYSROOT="$PWD/build-mipsel-sysroot"
}
# Nothing built soft-float may hold an FPU instruction: on the 24Kc any would
# have trapped only if reached, so every file is read as well.
fpu_free() {  # log, files...
  local log=$1; shift
  scripts/fpu-count.sh "$@" > "$log" || fail_with "$log"
}
p_mipsel_soft() {
  run_suite mipsel-soft build-softfloat -DVX40_UNITY=ON -DCMAKE_TOOLCHAIN_FILE=cmake/mips-sdk-softfloat.cmake \
    -DVX40_SDK_PREFIX="$runtime/bin/mipsel-linux-musl-" -DVX40_SDK_SYSROOT="$runtime/sysroot"
  fpu_free build-softfloat/fpu.log build-softfloat/vx40.so build-softfloat/tests/vx40_tests \
    build-softfloat/tests/vx40_heap_tests build-softfloat/vx40-bench
  also "soak, memcheck and benchmarks: native only (valgrind runs no MIPS code; the soak measures the host's memory)"
  also "$(mipsel-linux-gnu-readelf -A build-softfloat/vx40.so | grep -o 'FP ABI: .*'); no FPU instruction in vx40.so, the suites or the bench"
}
# Soft-float with glibc: bullseye's glibc 2.31 built soft-float; its suite
# (the old string ABI's without the tools) on a 24Kc.
sf_glibc() { echo -DCMAKE_TOOLCHAIN_FILE=cmake/mips-sdk-softfloat.cmake -DVX40_SDK_PREFIX="$glibc_runtime/bin/mipsel-softfloat-linux-gnu-"; }
p_mipsel_soft_glibc() {
  # shellcheck disable=SC2046 # the toolchain's options, split as words
  run_suite mipsel-soft-glibc build-softfloat-glibc "${SUITE_ONLY[@]}" $(sf_glibc) -DVX40_SDK_SYSROOT="$glibc_runtime/sysroot"
}
p_mipsel_soft_glibc_old() {
  # shellcheck disable=SC2046
  run_suite mipsel-soft-glibc-old build-softfloat-glibc-oldabi "${SUITE_ONLY[@]}" $(sf_glibc) \
    -DVX40_SDK_SYSROOT="$glibc_runtime/sysroot-oldabi" -DVX40_CXX11_ABI=OFF -DVX40_BENCH=OFF
  fpu_free build-softfloat-glibc/fpu.log build-softfloat-glibc/vx40.so build-softfloat-glibc/tests/vx40_tests \
    build-softfloat-glibc/vx40-bench build-softfloat-glibc-oldabi/vx40.so
}
# The glibc flavours, each built against the oldest runtime it must load on
# (bullseye's, scripts/baseline-runtime.sh, cached), with the old string ABI
# too; the plug-in's suite runs on that runtime's own loader (the tools need a
# newer libstdc++ than bullseye's and are not built there).
flavour_dirs=(build-bullseye-x86_64 build-bullseye-x86_64-oldabi build-bullseye-mipsel build-bullseye-mipsel-oldabi)
glibc_flavour() {  # cpu, abi
  local cpu=$1 abi=$2 dir=build-bullseye-$1 abi_on=ON
  [ "$abi" = old ] && { dir=$dir-oldabi; abi_on=OFF; }
  run_suite "$cpu-$abi" "$dir" -DVX40_UNITY=ON -DCMAKE_TOOLCHAIN_FILE=cmake/baseline.cmake -DVX40_BASELINE_CPU="$cpu" \
    -DVX40_BASELINE_RUNTIME="$(bullseye "$cpu" "$abi")" -DVX40_CXX11_ABI=$abi_on -DVX40_BENCH=OFF
}
p_x86_64_cxx11() { glibc_flavour x86_64 cxx11; }
p_x86_64_old() { glibc_flavour x86_64 old; }
p_mipsel_cxx11() { glibc_flavour mipsel cxx11; }
p_mipsel_old() { glibc_flavour mipsel old; }
p_flavours() {  # each glibc flavour's vx40.so imports nothing newer than bullseye has
  part flavours
  local d newer
  for d in "${flavour_dirs[@]}" build-softfloat-glibc build-softfloat-glibc-oldabi; do
    newer=$(readelf -V "$d/vx40.so" | grep -oE 'Name: (GLIBC_2\.(3[2-9]|[4-9][0-9])|GLIBCXX_3\.4\.(29|[3-9][0-9]))' || true)
    [ -z "$newer" ] || { echo "$d/vx40.so imports ${newer//Name: /}, newer than bullseye's"; exit 1; }
  done
  said "glibc flavours: no import newer than GLIBC_2.31 / GLIBCXX_3.4.28; suites run on bullseye's glibc"
}
p_preflight() {
  part preflight
  local d cpu root
  for d in build "${flavour_dirs[@]}" build-softfloat; do cmake --build "$d" --target vx40_release > /dev/null; done
  python3 scripts/preflight_matrix.py build build "${flavour_dirs[@]}" build-softfloat \
    bookworm-x86_64=/ bullseye-x86_64="$(bullseye x86_64 cxx11)/sysroot" \
    bullseye-x86_64-oldabi="$(bullseye x86_64 old)/sysroot" bookworm-mipsel=/usr/mipsel-linux-gnu \
    bullseye-mipsel="$(bullseye mipsel cxx11)/sysroot/usr/mipsel-linux-gnu" \
    bullseye-mipsel-oldabi="$(bullseye mipsel old)/sysroot/usr/mipsel-linux-gnu" \
    musl-softfloat="$runtime/sysroot" softfloat-glibc="$glibc_runtime/sysroot" \
    softfloat-glibc-oldabi="$glibc_runtime/sysroot-oldabi" | tee build/preflight-matrix.log
  : > build/preflight-roots.log
  # Roots laid out as firmware roots are (no cache, a library missing deep in
  # the closure, run paths, no section headers, merged /usr, capability
  # subfolders, a preload file, ...), made from bullseye's runtimes, this
  # machine's glibc (glibc-hwcaps) and musl, and the soft-float musl one,
  # listed by their own loaders (in a chroot, under qemu; x86-64 glibc's
  # also as CPUs with less than this machine's).
  local own=() jsoncpp  # mipsel: an ldconfig of its CPU, run as the root's own
  for cpu in x86_64 mipsel; do
    root="$(bullseye $cpu cxx11)/sysroot"
    if [ $cpu = mipsel ]; then root+=/usr/mipsel-linux-gnu own=(--ldconfig="$glibc_runtime/sysroot/sbin/ldconfig"); fi
    python3 tests/preflight_roots.py build $cpu "$root" build-bullseye-$cpu/release/lib/vx40.so \
      --host=exported=build-bullseye-$cpu/vx40-soak --host=unexported=build-bullseye-$cpu/tests/vx40_unexported_host \
      --host=oldabi=build-bullseye-$cpu-oldabi/vx40-soak "${own[@]}" | tee -a build/preflight-roots.log
  done
  jsoncpp=$(dpkg -S "$(realpath /usr/lib/x86_64-linux-gnu/libjsoncpp.so)" | cut -d: -f1)
  python3 tests/preflight_roots.py build x86_64-new "packages:libc6,libgcc-s1,libstdc++6,$jsoncpp" \
    build/release/lib/vx40.so --host=exported=build/vx40-soak --host=unexported=build/tests/vx40_unexported_host |
    tee -a build/preflight-roots.log
  python3 tests/preflight_roots.py build x86_64-musl packages:musl build-bullseye-x86_64/release/lib/vx40.so |
    tee -a build/preflight-roots.log
  python3 tests/preflight_roots.py build mipsel-musl "$runtime/sysroot" \
    build-softfloat/release/lib/vx40.so | tee -a build/preflight-roots.log
  said "$(tail -n 1 build/preflight-matrix.log | sed 's/^preflight-matrix: //') (runtime's own loader vs vx40-preflight); roots $(grep '^preflight-roots: ' build/preflight-roots.log | sed 's/^preflight-roots: //' | paste -sd';' -)"
}
p_exports() {
  part exports
  nice -n 10 scripts/exports-matrix.sh build-exports | tee build/exports.log
  said "$(tail -n 1 build/exports.log | cut -d: -f2-) (GCC and clang at -O0, -O2, -Os)"
}
p_reproducible() {
  part reproducible
  nice -n 10 scripts/reproducible.sh | tee build/repro.log
  said "two clean builds: vx40.so, the stripped file and its debug file identical"
}
p_release() {  # a tarball per flavour: the glibc ones built against bullseye, the musl one
  part release
  local tarballs="" sizes="" d preflight_tgz
  for d in "${flavour_dirs[@]}" build-softfloat; do
    cmake --build "$d" --target vx40_release > /dev/null
    (cd "$d" && rm -rf package && cpack > /dev/null)
    tarballs+="$(basename "$d"/package/*.tar.gz) "
    sizes+="$(sed -n 's/.*"flavour": "\(.*\)",/\1/p' "$d/release/share/vx40/manifest.json") $(stat -c %s "$d/release/lib/vx40.so"), "
  done
  # vx40-preflight's own tarball, every flavour beside it with what --run
  # needs; unpacked and run as the docs say on bullseye's mipsel root.
  preflight_tgz=$(scripts/preflight-release.sh build build/flavours build/package | tail -n 1)
  tarballs+="$(basename "$preflight_tgz") "
  rm -rf build/preflight-unpacked && mkdir build/preflight-unpacked
  tar -xzf "$preflight_tgz" -C build/preflight-unpacked
  build/preflight-unpacked/*/vx40-preflight "$(bullseye mipsel cxx11)/sysroot/usr/mipsel-linux-gnu" --run \
    > build/preflight-unpacked.log 2>&1 || { cat build/preflight-unpacked.log; echo "release: the preflight tarball's --run failed"; exit 1; }
  echo "$tarballs"
  said "$tarballs; stripped: ${sizes%, } bytes; from the preflight tarball on bullseye's mipsel root: $(grep -m1 'ran 20 rounds' build/preflight-unpacked.log | sed 's/^ *run *//')"
}
# The tools' package: made with the flavours staged above and lintian clean;
# then installed in a brand-new minimal root, run, and purged.
p_package() {
  part package
  CMAKE_CXX_COMPILER_LAUNCHER=ccache nice -n 10 scripts/package.sh build/package-deb build/flavours | tee build/package.log
  said "$(basename "$(tail -n 1 build/package.log)"): lintian clean"
}
p_package_test() {
  part package-test
  scripts/package-test.sh "$(tail -n 1 build/package.log)" "$(bullseye x86_64 cxx11)/sysroot" | tee build/package-test.log
  said "new minbase root: installed, demo, preflight, conform ($(grep -o "conform: [0-9]* cases: [0-9]* pass" build/package-test.log || echo none)), $(grep -o 'names its commit: .*' build/package-test.log), purged"
}
# Every command the README and docs/ show: run here, or shown to be run by
# this script, or marked as needing hardware; options checked against --help.
p_docs() {
  part docs
  python3 tests/docs_commands.py build > build/docs.log 2>&1 || fail_with build/docs.log
  said "$(tail -n 1 build/docs.log | sed 's/^docs: //')"
}
# The mutation runs: faults planted one at a time, each run against the
# tests that reach its lines; any survivor not listed as equivalent fails.
# plugin: vx40.so rebuilt for each; tools: the lower layer every tool trusts,
# its mutants built into copies of their files and chosen at run time.
mutation_run() {  # mode, log: one mode of the run
  CMAKE_CXX_COMPILER_LAUNCHER=ccache python3 scripts/mutants.py --build build --mode "$1" --report "build/$2.md" \
    ${VX40_MUTANTS_ONLY:+--only "$VX40_MUTANTS_ONLY"} | tee "build/$2.log"
}
p_mutants() {
  part mutants
  mutation_run plugin mutants
  said "$(grep '^mutants: ' build/mutants.log | sed 's/^mutants: //')"
  also "$(grep '^mutants by shape: ' build/mutants.log | sed 's/^mutants //')"
}
p_mutants_tools() {
  part mutants-tools
  # The copies that carry the mutants, judged first against plain builds.
  python3 tests/mutants_copies_test.py > build/mutants-copies.log 2>&1 || fail_with build/mutants-copies.log
  mutation_run tools mutants-tools
  said "$(grep '^mutants (tools): .*planted' build/mutants-tools.log | sed 's/^mutants (tools): //')"
  also "$(grep '^mutants by shape (tools): ' build/mutants-tools.log | sed 's/^mutants //')"
  also "$(tail -n 1 build/mutants-copies.log)"
}
# Fuzzers (clang, libFuzzer, ASan and UBSan), each for a bounded time from
# its seed corpus, one a core; any finding fails the run. ups: the
# simulator's request handling.
fuzz_build() {
  CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX40_FUZZ=ON "${launcher[@]}" \
    -DVX40_TESTS=OFF -DVX40_BENCH=OFF > /dev/null
  nice -n 10 cmake --build build-fuzz -j "$jobs"
}
fuzz_one() {  # name, seconds: one fuzzer from a fresh copy of its corpus
  local work=build-fuzz/corpus-$1
  rm -rf "$work" && cp -r "fuzz/corpus/$1" "$work"
  build-fuzz/fuzz/fuzz_$1 -max_total_time="$2" -print_final_stats=1 \
    -artifact_prefix=build-fuzz/ "$work" > "build-fuzz/fuzz-$1.log" 2>&1
}
p_fuzzers() {
  part fuzzers
  local seconds=${VX40_FUZZ_SECONDS:-60} names=(device settings frames ups) i f
  fuzz_build
  : > build-fuzz/fuzz.log
  for ((i = 0; i < ${#names[@]}; i += jobs)); do  # as many at once as there are cores
    declare -A pid=()
    for f in "${names[@]:i:jobs}"; do fuzz_one "$f" "$seconds" & pid[$f]=$!; done
    for f in "${!pid[@]}"; do
      wait "${pid[$f]}" && continue
      kill "${pid[@]}" 2> /dev/null || true
      tail -n 40 "build-fuzz/fuzz-$f.log"
      echo "fuzzer $f: FINDING (see build-fuzz/fuzz-$f.log)"
      exit 1
    done
  done
  for f in "${names[@]}"; do
    echo "fuzzer $f: $(grep -o 'number_of_executed_units: [0-9]*' "build-fuzz/fuzz-$f.log" | grep -o '[0-9]*$') runs, coverage $(grep -o 'DONE *cov: [0-9]*' "build-fuzz/fuzz-$f.log" | grep -o '[0-9]*$') edges, no finding" |
      tee -a build-fuzz/fuzz.log
  done
  said "$seconds s each, $jobs at once: $(sed 's/^fuzzer //' build-fuzz/fuzz.log | paste -sd';' -)"
}

# ---------------------------------------------------------------- quick
# What a change touches: the files changed since the upstream branch (or the
# last commit), committed or not, matched against this table.
# The files the test command's mutation runs plant faults in: the plug-in's
# and the tools' lower layer's.
MUTATED='^(plugin|vx40|unidata|host)/'
MUTATED_TOOLS='^(protocol/|io/(recording|json_text)\.cpp|emulator/(wire_fault|ups)\.cpp|ups/tap_rounds\.cpp)'
TOUCHES=(
  '^(ups|emulator|io|protocol|bench|vocabulary)/|^tests/sessions_property'  sessions
  '^(conform|io|emulator|bench)/|^tests/(conform_hosts|tiny_host)'         conform
  '^(control|ups/api|bench/live|conform/live_page)|^tests/control_|^examples/harness'  control
  '^(bench/page|bench/report|bench/round)|^tests/report_browser'          browser
  '^(control/page|bench/live|conform/(page|live_page))|^tests/(live_browser|cdp)'  live-pages
  "$MUTATED|^scripts/mutants"                                              mutants
  "$MUTATED_TOOLS|^scripts/mutants"                                        mutants-tools
  '^fuzz/'                                                                 fuzzers
)
changed_files() {
  local base
  base=$(git merge-base HEAD '@{upstream}' 2> /dev/null || git rev-parse -q --verify HEAD~1 || true)
  { [ -z "$base" ] || git diff --name-only "$base"; git diff --name-only HEAD; git ls-files --others --exclude-standard; } |
    sort -u
}
quick() {
  local files touched=() i p
  files=$(changed_files)
  for ((i = 0; i < ${#TOUCHES[@]}; i += 2)); do
    grep -qE "${TOUCHES[i]}" <<< "$files" && touched+=("${TOUCHES[i + 1]}")
  done
  echo "quick: $(grep -c . <<< "$files") files changed; the parts they touch: ${touched[*]:-none}"
  p_native
  prebuild sanitizers build-asan -DVX40_SANITIZE=ON "${SANITIZED[@]}"
  prebuild threads build-tsan -DVX40_SANITIZE_THREAD=ON "${SANITIZED[@]}"
  p_sanitizers
  p_threads
  for p in "${touched[@]}"; do
    case $p in
      sessions) VX40_SESSIONS=${VX40_SESSIONS:-30} p_sessions ;;
      control) p_control; p_control_sanitized ;;
      # The mutants of the files changed, each file in turn.
      mutants) grep -E "$MUTATED" <<< "$files" | while read -r f; do
                 [ ! -f "$f" ] || VX40_MUTANTS_ONLY=$f p_mutants; done ;;
      mutants-tools) grep -E "$MUTATED_TOOLS" <<< "$files" | while read -r f; do
                 [ ! -f "$f" ] || VX40_MUTANTS_ONLY=$f p_mutants_tools; done ;;
      fuzzers) VX40_FUZZ_SECONDS=${VX40_FUZZ_SECONDS:-10} p_fuzzers ;;
      *) "p_${p//-/_}" ;;
    esac
  done
}

# ---------------------------------------------------------------- the run
full() {
  lane runtimes 15 runtimes
  p_native
  p_ups_latency
  # The parts that wait on lines and browsers, beside the sanitizers' builds
  # (at a lower priority than these tests).
  lane conform 0 conform
  lane lines 0 under-load sessions stream-memory control browser live-pages
  prebuild sanitizers build-asan -DVX40_SANITIZE=ON "${SANITIZED[@]}"
  prebuild threads build-tsan -DVX40_SANITIZE_THREAD=ON "${SANITIZED[@]}"
  lane_wait conform
  lane_wait lines
  p_sanitizers
  p_threads
  p_control_sanitized
  # What needs no soft-float runtime goes first, while they are still made.
  baselines_wait
  p_mipsel_hard
  p_x86_64_cxx11
  p_x86_64_old
  p_mipsel_cxx11
  p_mipsel_old
  lane_wait runtimes
  runtime=$(scripts/softfloat-runtime.sh | tail -n 1)
  glibc_runtime=$(scripts/softfloat-runtime.sh glibc | tail -n 1)
  p_mipsel_soft
  p_mipsel_soft_glibc
  p_mipsel_soft_glibc_old
  p_flavours
  p_preflight
  p_release
  p_package
  # The package's new root and the docs' commands wait mostly on apt and on
  # lines: beside the export matrix, the reproducibility check and the
  # fuzzers' build.
  lane late 0 package-test docs
  p_exports
  p_reproducible
  fuzz_build
  lane_wait late
  p_fuzzers
  p_mutants
  # The tools' lower layer's mutation run (p_mutants_tools) joins once the
  # whole command with it is timed within the hour cold; --quick runs it.
}
"$mode"
echo "== summary: $mode run, $((SECONDS - t_start)) s in all =="
cat "$sums"/*
ccache --print-stats | awk -F'\t' '{ n[$1] = $2 }
  END { printf "compiled: %d objects from the cache, %d compiled (ccache, %s)\n",
        n["direct_cache_hit"] + n["preprocessed_cache_hit"], n["cache_miss"], ENVIRON["CCACHE_DIR"] }'
