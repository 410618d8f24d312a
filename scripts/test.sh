#!/usr/bin/env bash
# Installs what is missing, then runs every test: the Linux suites, the same
# under AddressSanitizer + UndefinedBehaviorSanitizer, a short run of every
# fuzz target, the concurrent suites under ThreadSanitizer, the Windows
# cross-build's suites under Wine, the Windows release installed and removed
# under Wine, the Debian package installed and purged, and the front end's
# build and tests. Fails on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

SECONDS=0

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/quarlotun/ccache}"
# A clean clone elsewhere still hits the cache: paths are hashed relative to
# the checkout, and the build folder does not enter the hash.
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
export WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-$HOME/.cache/quarlotun/wine}"
. scripts/versions.sh
export QUARLO_REAL_SINGBOX="${QUARLO_REAL_SINGBOX:-$SINGBOX_DIR/sing-box}"
export QUARLO_REAL_SINGBOX_EXE="${QUARLO_REAL_SINGBOX_EXE:-$SINGBOX_DIR/sing-box.exe}"
# The Xray-core server the interop tests run against.
export QUARLO_XRAY="${QUARLO_XRAY:-$QUARLO_CACHE_DIR/xray-$XRAY_VERSION/xray}"
# The real-engine tests fail, rather than skip, when the engine is missing.
export QUARLO_REQUIRE_REAL_ENGINE=1
# The tests that need a screen (the GTK tray and window, Wine's tray) get
# one from Xvfb, and fail rather than skip without it.
export QUARLO_REQUIRE_DISPLAY=1
with_display() { xvfb-run -a -s "-screen 0 1280x1024x24" "$@"; }
# The desktop libraries keep some memory for the life of the process.
export LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizers/lsan.supp"
JOBS=$(nproc)
# Suites with background threads run again under ThreadSanitizer.
TSAN_SUITES=(base_tests net_tests platform_tests vpn_singbox_tests core_tests appservice_tests app_tests)

# Each stage is timed; the table is printed at the end, also after a failure.
STAGE_NAMES=()
STAGE_SECS=()
stage_name=""
stage_start=0
finish_stage() {
  if [ -n "$stage_name" ]; then
    STAGE_NAMES+=("$stage_name")
    STAGE_SECS+=($((SECONDS - stage_start)))
    stage_name=""
  fi
}
print_timings() {
  local status=$?
  finish_stage
  printf '\n=== stage timings\n'
  local i
  for i in "${!STAGE_NAMES[@]}"; do
    printf '%6ds  %s\n' "${STAGE_SECS[$i]}" "${STAGE_NAMES[$i]}"
  done
  # CI gives a run 90 minutes; a run past three quarters of that is flagged
  # while there is still room, not when it is rejected.
  local limit=5400
  printf '%6ds  total (%dm%02ds) of the %ds (90-minute) CI limit, %d%%\n' \
    "$SECONDS" $((SECONDS / 60)) $((SECONDS % 60)) "$limit" $((SECONDS * 100 / limit))
  if ((SECONDS > limit * 3 / 4)); then
    printf 'WARNING: this run took more than three quarters of the CI limit\n'
  fi
  return $status
}
trap print_timings EXIT
step() {
  finish_stage
  stage_name="$*"
  stage_start=$SECONDS
  printf '\n=== %s\n' "$*"
}

# build PRESET [TARGET...]: configure and build (everything, or the targets).
build() {
  local preset=$1
  shift
  cmake --preset "$preset" -DQUARLO_WERROR=ON -DQUARLO_BUILD_TESTS=ON >/dev/null
  if (($#)); then
    cmake --build "build/$preset" -j "$JOBS" --target "$@"
  else
    cmake --build "build/$preset" -j "$JOBS"
  fi
}

step "set-up: Debian packages, engines, npm packages"
"$ROOT/scripts/setup.sh"

step "front end: build and tests"
if [ -f frontend/package.json ]; then
  # set-up has just installed the locked packages.
  (cd frontend && npm run build && npm test)
fi

step "Linux"
build linux
with_display ctest --preset linux -j "$JOBS"

step "end-to-end: the program in an isolated network namespace, through Chromium and the GTK window"
QUARLO_E2E_BUILD=build/linux with_display node --test tests/e2e/

step "Debian package: install, tunnel as a group member, refusal outside the group, purge"
tests/package/debian_package_test.sh build/linux

step "Linux, AddressSanitizer + UndefinedBehaviorSanitizer"
build linux-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  with_display ctest --preset linux-asan -j "$JOBS"

step "engine soak: 100 cycles with faults, under AddressSanitizer"
# RSS is not judged here (the sanitizer's quarantine holds freed memory);
# leaks, threads, descriptors, processes and files are.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  QUARLO_SOAK_SEED=1 bench/soak/soak.sh linux-asan 100 --no-rss

step "fuzz targets, 20 s each (clang, libFuzzer + ASan + UBSan)"
"$ROOT/scripts/fuzz.sh" --time 20 --jobs "$JOBS"

step "Linux, ThreadSanitizer"
build linux-tsan "${TSAN_SUITES[@]}" fake_singbox
tsan_regex="^($(IFS='|'; echo "${TSAN_SUITES[*]}"))\$"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/sanitizers/tsan.supp" \
  with_display ctest --preset linux-tsan -R "$tsan_regex" -j "$JOBS"

step "Windows (mingw-w64), tests under Wine"
build windows
# The first use of a Wine prefix creates it; do that once, outside the timed suites.
[ -d "$WINEPREFIX" ] || wineboot -i >/dev/null 2>&1 || true
# Wine's desktop belongs to the prefix's server, which starts with the first
# program: let any earlier server end, so that the tests' one starts on Xvfb.
timeout 60 wineserver -w || wineserver -k || true
# Wine 8 lacks bcryptprimitives.dll, without which sing-box.exe (Go) does not
# start; the Windows build makes a stand-in for the prefix's system folder.
shim="$WINEPREFIX/drive_c/windows/system32/bcryptprimitives.dll"
cmp -s build/windows/tests/engine/bcryptprimitives.dll "$shim" ||
  cp build/windows/tests/engine/bcryptprimitives.dll "$shim"
# Now and then Wine fails to start a child process ("Internal error": the new
# process died in Wine's loader before it ran), which the engine tests, that
# start hundreds, meet about once in twenty runs. A suite that fails gets one
# more run; its failed run stays in the log above the second.
with_display ctest --preset windows -j "$JOBS" --repeat until-pass:2

step "Windows release: build the installer and the archive, install, run and remove under Wine"
./scripts/release-windows.sh
./scripts/check-windows-release.sh

finish_stage
printf '\n=== all test suites passed\n'
