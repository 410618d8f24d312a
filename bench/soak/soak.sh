#!/usr/bin/env bash
# Soak of the engine manager against the fake engine: connect/disconnect
# cycles with random faults (exit during start, exit while connected, port
# never opens, API stalls, slow exit) and a crashed client every 100 cycles,
# then checks that no engine process, thread, descriptor or stray file is
# left and that RSS stayed within 10 % of its value after 50 cycles.
#
#   bench/soak/soak.sh [PRESET] [CYCLES] [extra engine_soak arguments]
#
# PRESET defaults to linux, CYCLES to 1000. Builds what it needs.
set -euo pipefail
cd "$(dirname "$0")/../.."
preset=${1:-linux}
cycles=${2:-1000}
shift $(($# < 2 ? $# : 2))
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/quarlotun/ccache}"
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
cmake --preset "$preset" -DQUARLO_WERROR=ON -DQUARLO_BUILD_TESTS=ON -DQUARLO_BUILD_BENCH=ON >/dev/null
cmake --build "build/$preset" -j "$(nproc)" --target engine_soak fake_singbox
dir=$(mktemp -d "${TMPDIR:-/tmp}/quarlo-soak.XXXXXX")
trap 'rm -rf "$dir"' EXIT
seed=${QUARLO_SOAK_SEED:-$RANDOM}
echo "soak: preset=$preset cycles=$cycles seed=$seed"
"build/$preset/bench/soak/engine_soak" --fake "build/$preset/tests/fakes/fake_singbox" --dir "$dir" \
  --cycles "$cycles" --seed "$seed" "$@"
