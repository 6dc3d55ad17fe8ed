#!/usr/bin/env bash
# Runs a build's tests again and again with every core kept busy, to find the
# tests that pass only when the machine is idle (two timers racing, a wait
# for an interval in place of an event).
#   scripts/under-load.sh BUILD_DIR RUNS [REGEX]
# REGEX picks the tests (ctest -R; all of them by default). One busy loop a
# core runs beside the tests for the whole time. The last line says how many
# runs failed; each failing run's log is kept as BUILD_DIR/under-load-N.log.
# Exit status: 0 when every run passed, 1 when one failed, 2 for bad usage.
set -euo pipefail
if [ $# -lt 2 ] || [ $# -gt 3 ] || ! [[ $2 =~ ^[1-9][0-9]*$ ]] || [ ! -d "$1" ]; then
  echo "usage: $0 BUILD_DIR RUNS [REGEX]  (BUILD_DIR a built folder, RUNS 1 or more)" >&2
  exit 2
fi
dir=$1 runs=$2 regex=${3:-.}
cores=$(nproc)
busy=()
stop_busy() { [ ${#busy[@]} -eq 0 ] || kill "${busy[@]}" 2> /dev/null || true; }
trap stop_busy EXIT
trap 'exit 130' INT TERM HUP
for _ in $(seq "$cores"); do
  (while :; do :; done) &
  busy+=($!)
done
failed=0
tests=$(ctest --test-dir "$dir" -R "$regex" -N | sed -n 's/^Total Tests: //p')
for n in $(seq "$runs"); do
  log=$dir/under-load-$n.log
  if ctest --test-dir "$dir" -R "$regex" --output-on-failure -j "$cores" --timeout 600 > "$log" 2>&1; then
    rm -f "$log"
  else
    failed=$((failed + 1))
    echo "run $n failed: $(grep -E '^\s*[0-9]+ - ' "$log" | sed 's/^ *[0-9]* - //' | paste -sd, -) (log: $log)"
  fi
done
echo "under-load: $runs runs of $tests tests beside $cores busy loops: $failed failed"
[ "$failed" -eq 0 ]
