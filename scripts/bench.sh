#!/usr/bin/env bash
# Measures QuarloTun's speed and cost and prints one table (the same figures
# go to build/bench/bench.json):
#
#   micro benchmarks (Google Benchmark) over the libraries;
#   the headless program with the fake engine, in a network namespace of its
#   own: start-up, idle cost, bridge calls, connect, disconnect, SIGTERM;
#   the GTK window under Xvfb: first paint, memory and CPU of the program and
#   its web processes, window shown and hidden;
#   through the tunnel (bench/tunnel.mjs): the program with the real engine
#   and an Xray-core server between network namespaces; iperf3 and new
#   connections beside the same without the tunnel, the engine's CPU per GB,
#   Connect to "connected" and to the first byte, for the document as built
#   and for the other stacks and the engine's default MTU;
#   the Windows release's file sizes (scripts/release-windows.sh).
#
#   scripts/bench.sh [--runs N] [--no-windows] [--no-tunnel] [--tunnel-seconds S]
#
# Each figure is the median of N runs (default 3), with min and max. Budgets
# are printed beside the figures they apply to; a figure over its budget is
# marked, never fatal. Needs root (network namespaces) and scripts/setup.sh
# done. Builds a release tree of its own in build/bench; not part of the
# test command.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

RUNS=3
WINDOWS=1
TUNNEL=1
TUNNEL_SECONDS=3
while (($#)); do
  case "$1" in
    --runs) RUNS="$2"; shift 2 ;;
    --no-windows) WINDOWS=0; shift ;;
    --no-tunnel) TUNNEL=0; shift ;;
    --tunnel-seconds) TUNNEL_SECONDS="$2"; shift 2 ;;
    *) echo "usage: scripts/bench.sh [--runs N] [--no-windows] [--no-tunnel] [--tunnel-seconds S]" >&2; exit 2 ;;
  esac
done
[[ "$RUNS" =~ ^[1-9][0-9]*$ ]] || { echo "bench: --runs needs a positive number" >&2; exit 2; }
[[ "$TUNNEL_SECONDS" =~ ^[1-9][0-9]*$ ]] || { echo "bench: --tunnel-seconds needs a positive number" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "bench: needs root (network namespaces)" >&2; exit 1; }

OUT="$ROOT/build/bench"
mkdir -p "$OUT"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/quarlotun/ccache}"
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
. scripts/versions.sh
export QUARLO_REAL_SINGBOX="${QUARLO_REAL_SINGBOX:-$SINGBOX_DIR/sing-box}"
export QUARLO_XRAY="${QUARLO_XRAY:-$QUARLO_CACHE_DIR/xray-$XRAY_VERSION/xray}"
say() { printf 'bench: %s\n' "$*" >&2; }
began=$(date +%s)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
rm -f "$OUT"/{micro,process,window,tunnel,windows,bench}.json

say "building the front end and the release tree ($OUT)"
(
  cd frontend
  [ -f node_modules/.package-lock.json ] || npm ci --no-audit --no-fund --loglevel=error
  npm run build --silent >/dev/null
)
cmake -S . -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache \
  -DQUARLO_BUILD_BENCH=ON -DQUARLO_BUILD_TESTS=ON -DQUARLO_QUICK_TEST_BUILD=OFF >/dev/null
# The tests' fake engine stands in for sing-box, and their namespace helper
# serves the tunnel section's hosts (both optimised here, as they are timed
# beside the product); no test is built.
nice -n 10 cmake --build "$OUT" -j "$(nproc)" --target micro_bench quarlotun fake_singbox engine_netns_helper >/dev/null

say "micro benchmarks"
"$OUT/bench/micro_bench" --benchmark_repetitions="$RUNS" --benchmark_format=json \
  --benchmark_out="$OUT/micro.json" --benchmark_out_format=json >/dev/null

export QUARLO_E2E_BUILD="$OUT"
in_netns() { unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"; }

say "the headless program ($RUNS runs of about 50 s)"
in_netns node bench/process.mjs --runs "$RUNS" --out "$OUT/process.json"

say "the window under Xvfb ($RUNS runs of about 80 s)"
xvfb-run -a -s "-screen 0 1280x1024x24" \
  unshare -n sh -c 'ip link set lo up && exec "$@"' sh node bench/window.mjs --runs "$RUNS" --out "$OUT/window.json"

if ((TUNNEL)); then
  say "through the tunnel: the real engine and Xray-core between namespaces (about 4 minutes)"
  node bench/tunnel.mjs --runs "$RUNS" --seconds "$TUNNEL_SECONDS" --out "$OUT/tunnel.json"
fi

if ((WINDOWS)); then
  say "the Windows release (scripts/release-windows.sh)"
  dist="$OUT/dist"
  QUARLO_DIST_DIR="$dist" ./scripts/release-windows.sh >"$OUT/release-windows.log" 2>&1 ||
    { say "the Windows release failed (see $OUT/release-windows.log)"; exit 1; }
  setup=$(ls "$dist"/*-setup.exe)
  zip=$(ls "$dist"/*.zip)
  exe=$(unzip -l "$zip" | awk '$4 ~ /(^|\/)quarlotun\.exe$/ {print $1}')
  mb() { awk -v b="$1" 'BEGIN { printf "%.3f", b / 1048576 }'; }
  cat >"$OUT/windows.json" <<JSON
{"summary": {"exeMB": {"median": $(mb "$exe"), "min": $(mb "$exe"), "max": $(mb "$exe"), "runs": 1},
 "installerMB": {"median": $(mb "$(stat -c %s "$setup")"), "min": $(mb "$(stat -c %s "$setup")"), "max": $(mb "$(stat -c %s "$setup")"), "runs": 1},
 "zipMB": {"median": $(mb "$(stat -c %s "$zip")"), "min": $(mb "$(stat -c %s "$zip")"), "max": $(mb "$(stat -c %s "$zip")"), "runs": 1}}}
JSON
fi

# The machine, and how busy it was: other work on it moves the figures.
. /etc/os-release
MACHINE_CPU=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo) \
MACHINE_CORES=$(nproc) \
MACHINE_RAM_MB=$(awk '/^MemTotal/ {printf "%d", $2 / 1024}' /proc/meminfo) \
MACHINE_KERNEL=$(uname -r) \
MACHINE_OS="$PRETTY_NAME (Debian $(cat /etc/debian_version 2>/dev/null || echo ?))" \
MACHINE_LOAD_BEFORE="$load_before" \
MACHINE_LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg) \
MACHINE_COMMIT=$(git rev-parse --short HEAD 2>/dev/null || echo unknown) \
MACHINE_SECONDS=$(($(date +%s) - began)) \
MACHINE_RUNS="$RUNS" \
  node -e '
    const e = process.env;
    const m = { cpu: e.MACHINE_CPU, cores: Number(e.MACHINE_CORES), ramMB: Number(e.MACHINE_RAM_MB),
      kernel: e.MACHINE_KERNEL, os: e.MACHINE_OS, loadBefore: e.MACHINE_LOAD_BEFORE, loadAfter: e.MACHINE_LOAD_AFTER,
      commit: e.MACHINE_COMMIT, seconds: Number(e.MACHINE_SECONDS), runs: Number(e.MACHINE_RUNS), date: new Date().toISOString() };
    require("fs").writeFileSync(process.argv[1], JSON.stringify(m, null, 2) + "\n");
    console.log(`Machine: ${m.cpu}, ${m.cores} cores, ${m.ramMB} MB RAM; ${m.os}; kernel ${m.kernel}`);
    console.log(`Load average (1, 5, 15 min): ${m.loadBefore} before, ${m.loadAfter} after; commit ${m.commit}; ${m.seconds} s`);
  ' "$OUT/machine.json"
node bench/report.mjs "$OUT" --machine "$OUT/machine.json"
