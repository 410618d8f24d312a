#!/usr/bin/env bash
# Installs what is missing, builds QuarloTun for this machine and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
"$ROOT/scripts/setup.sh"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/quarlotun/ccache}"
if [ -f frontend/package.json ]; then
  (cd frontend && npm run build)
fi
cmake --preset linux -B build/release -DQUARLO_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
# The engine that setup.sh built, pinned by its own digest, unless one is named.
. scripts/versions.sh
SINGBOX="$SINGBOX_DIR/sing-box"
if [ -z "${QUARLO_SINGBOX_BINARY:-}" ] && [ -x "$SINGBOX" ]; then
  export QUARLO_SINGBOX_BINARY="$SINGBOX"
  QUARLO_SINGBOX_SHA256="$(sha256sum "$SINGBOX" | cut -d' ' -f1)"
  export QUARLO_SINGBOX_SHA256
fi
if [ -x build/release/src/app/quarlotun ]; then
  exec build/release/src/app/quarlotun "$@"
fi
echo "QuarloTun's libraries are built; the desktop program arrives with the desktop shell."
