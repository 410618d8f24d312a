#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer + ASan + UBSan; preset linux-fuzz)
# and runs each one, starting from its seeds in fuzz/corpus/<target>/ and
# from what earlier runs found (kept in build/linux-fuzz/corpus/<target>/,
# outside the repository). Prints executions per target; a crash, a leak or a
# failed property stops with the target's report and the input that caused
# it (build/linux-fuzz/findings/<target>/).
#
#   scripts/fuzz.sh [--time SECONDS] [--runs N] [--jobs J] [TARGET...]
#
# --time: seconds per target (default 20); --runs: executions per target
# instead; --jobs: targets run side by side (default 1). No TARGET: all.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

time_per_target=20
runs=""
jobs=1
targets=()
while (($#)); do
  case $1 in
    --time) time_per_target=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if ((${#targets[@]} == 0)); then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/quarlotun/ccache}"
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
BUILD=build/linux-fuzz
cmake --preset linux-fuzz >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target "${targets[@]/%/_fuzz}"

# The file targets write their input to a folder of their own each time: in
# memory when the machine has such a folder, so that the disk's flushes do
# not set the pace.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
# Leaks are checked at exit; a target that fails a property aborts.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

run_one() {
  local t=$1
  local work="$BUILD/corpus/$t" findings="$BUILD/findings/$t" log="$BUILD/logs/$t.log"
  mkdir -p "$work" "$findings" "$(dirname "$log")"
  local limit=(-max_total_time="$time_per_target")
  [ -n "$runs" ] && limit=(-runs="$runs")
  # Inputs up to 64 KiB: every parser here meets larger ones only as more of the same.
  if "$BUILD/fuzz/${t}_fuzz" "${limit[@]}" -max_len=65536 -timeout=25 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/" "$work" "fuzz/corpus/$t" >"$log" 2>&1; then
    local execs secs
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
    printf '%-16s %12s execs  %6ss  corpus %s  ok\n' "$t" "${execs:-?}" "${secs:-?}" "$(ls "$work" | wc -l)"
  else
    printf '%-16s FAILED, report in %s:\n' "$t" "$log"
    grep -m1 -A30 -E 'ERROR: |property failed|runtime error' "$log" || tail -40 "$log"
    ls "$findings"
    return 1
  fi
}

status=0
for t in "${targets[@]}"; do
  if ((jobs > 1)); then
    while (($(jobs -rp | wc -l) >= jobs)); do wait -n || status=1; done
    run_one "$t" &
  else
    run_one "$t" || status=1
  fi
done
wait_all() { local s=0; while (($(jobs -rp | wc -l) > 0)); do wait -n || s=1; done; return $s; }
wait_all || status=1
exit $status
