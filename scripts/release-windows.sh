#!/usr/bin/env bash
# Builds the Windows release into dist/ (or $QUARLO_DIST_DIR):
#
#   QuarloTun-<version>-windows-x64-setup.exe   the installer (NSIS, 64-bit)
#   QuarloTun-<version>-windows-x64.zip         the portable archive
#   SHA256SUMS                                  checksums of both
#
# Both hold quarlotun.exe (static, Release, stripped), the engine sing-box.exe
# that scripts/setup.sh built, its pin sing-box.sha256 computed here from the
# engine's bytes, LICENSE.txt and THIRD-PARTY-NOTICES.txt. The version comes
# from the CMake project. Signing: set QUARLO_SIGN_COMMAND to a command that
# signs the file named as its last argument in place (osslsigncode, signtool
# through a wrapper); it then runs on quarlotun.exe, sing-box.exe, the
# uninstaller and the installer. Without it nothing is signed.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

. scripts/versions.sh
ENGINE="${QUARLO_REAL_SINGBOX_EXE:-$SINGBOX_DIR/sing-box.exe}"
OUT="${QUARLO_DIST_DIR:-$ROOT/dist}"
BUILD="$ROOT/build/windows"
# Debian packages whose code the linker puts into quarlotun.exe: the JSON
# library and the compiler's static runtime (C runtime start-up, winpthreads,
# libgcc, libstdc++).
COMPILED_IN=nlohmann-json3-dev,mingw-w64-x86-64-dev,gcc-mingw-w64-x86-64-posix,g++-mingw-w64-x86-64-posix

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/quarlotun/ccache}"
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"

say() { printf 'release: %s\n' "$*"; }
die() {
  printf 'release: %s\n' "$*" >&2
  exit 1
}
# The one place where release files are signed.
sign() {
  [ -n "${QUARLO_SIGN_COMMAND:-}" ] || return 0
  say "signing $(basename "$1")"
  # shellcheck disable=SC2086 # the command may carry its own arguments
  ${QUARLO_SIGN_COMMAND} "$1"
}

[ -f "$ENGINE" ] || die "$ENGINE is missing: run scripts/setup.sh"
command -v makensis >/dev/null || die "makensis is missing: run scripts/setup.sh"
# The engine must be the version our configuration is written for.
go version -m "$ENGINE" | grep -Eq "^[[:space:]]+mod[[:space:]]+github.com/sagernet/sing-box[[:space:]]+$SINGBOX_VERSION[[:space:]]" ||
  die "$ENGINE is not sing-box $SINGBOX_VERSION"

work=$(mktemp -d "${TMPDIR:-/tmp}/quarlotun-release.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The front end is built afresh, so the program embeds what the sources say
# and the notices list exactly the packages in that bundle.
say "building the front end"
(
  cd frontend
  [ -f node_modules/.package-lock.json ] || npm ci --no-audit --no-fund --loglevel=error
  QUARLO_LICENSES_OUT="$work/frontend-licenses.json" npm run build --silent >/dev/null
)

say "building quarlotun.exe"
cmake --preset windows >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target quarlotun >/dev/null
VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
[[ "$VERSION" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "no project version in $BUILD/CMakeCache.txt"
NAME="QuarloTun-$VERSION-windows-x64"

say "staging $NAME"
stage="$work/$NAME"
mkdir -p "$stage"
x86_64-w64-mingw32-strip --strip-all -o "$stage/quarlotun.exe" "$BUILD/src/app/quarlotun.exe"
cp "$ENGINE" "$stage/sing-box.exe"
cp LICENSE "$stage/LICENSE.txt"
node scripts/third-party-notices.mjs --program-version "$VERSION" \
  --engine "$stage/sing-box.exe" \
  --engine-build "GOOS=windows GOARCH=amd64 go install -tags $SINGBOX_TAGS github.com/sagernet/sing-box/cmd/sing-box@$SINGBOX_VERSION" \
  --frontend "$work/frontend-licenses.json" --debian "$COMPILED_IN" \
  --out "$stage/THIRD-PARTY-NOTICES.txt"
sign "$stage/quarlotun.exe"
sign "$stage/sing-box.exe"
# The pin is taken from the engine's bytes as shipped (after any signing).
(cd "$stage" && sha256sum sing-box.exe >sing-box.sha256)
# Windows tools show these best with CRLF line ends.
sed -i 's/\r*$/\r/' "$stage/LICENSE.txt"

mkdir -p "$OUT"
setup="$OUT/$NAME-setup.exe"
archive="$OUT/$NAME.zip"
rm -f "$setup" "$archive" "$OUT/SHA256SUMS"

say "building the installer"
nsis_defs=(-DVERSION="$VERSION" -DSTAGE="$stage" -DICON="$BUILD/src/app/icon/quarlotun.ico"
  -DWIZARD_BITMAP="$BUILD/src/app/icon/wizard.bmp" -DOUTFILE="$setup")
[ -z "${QUARLO_SIGN_COMMAND:-}" ] || nsis_defs+=(-DSIGN_COMMAND="$QUARLO_SIGN_COMMAND")
makensis -V2 -INPUTCHARSET UTF8 "${nsis_defs[@]}" packaging/windows/quarlotun.nsi >"$work/makensis.log" ||
  die "makensis failed: $(cat "$work/makensis.log")"
sign "$setup"

say "building the portable archive"
# Fixed times and order, so the same files give the same archive.
epoch=$(git log -1 --format=%ct 2>/dev/null || echo 315532800)
find "$stage" -exec touch -h -d "@$epoch" {} +
(cd "$work" && find "$NAME" -type f | LC_ALL=C sort | zip -X -q -9 "$archive" -@)

(cd "$OUT" && sha256sum "$(basename "$setup")" "$(basename "$archive")" >SHA256SUMS)

size() { stat -c %s "$1"; }
mib() { awk -v b="$1" 'BEGIN { printf "%.2f MiB", b / 1048576 }'; }
say "done: $OUT"
for f in "$stage/quarlotun.exe" "$stage/sing-box.exe" "$setup" "$archive"; do
  printf '  %-44s %10d bytes  (%s)\n' "$(basename "$f")" "$(size "$f")" "$(mib "$(size "$f")")"
done
dist_bytes=$(find frontend/dist -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
font_bytes=$(find frontend/dist -type f \( -name '*.woff' -o -name '*.woff2' \) -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
printf '  of quarlotun.exe: the embedded front end %d bytes (fonts %d)\n' "$dist_bytes" "$font_bytes"
