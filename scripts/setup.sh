#!/usr/bin/env bash
# Installs everything QuarloTun needs to build and test on Debian 12.
# Safe to run again: it only adds what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/versions.sh
CACHE_DIR="$QUARLO_CACHE_DIR"

APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libcpp-httplib-dev
  googletest libgtest-dev libbenchmark-dev libsecret-1-dev
  g++-mingw-w64-x86-64-posix wine64 wine
  iproute2 dbus-daemon openssl nodejs npm golang-go
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev chromium xvfb imagemagick
  nsis zip unzip curl dpkg-dev fakeroot lintian appstream libcap2-bin clang libclang-rt-14-dev tcpdump dnsutils socat x11-utils python3
  libnftables-dev
  iperf3
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node, npm and Go may come with the machine rather than from Debian.
command -v node >/dev/null && missing=("${missing[@]/nodejs}") && missing=("${missing[@]/npm}")
command -v go >/dev/null && missing=("${missing[@]/golang-go}")
read -r -a missing <<<"${missing[*]}"
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The tunnel engine, built from the Go module proxy once and kept in the cache.
build_singbox() {
  echo "setup: building sing-box $SINGBOX_VERSION"
  mkdir -p "$(dirname "$SINGBOX")"
  GOBIN="$(dirname "$SINGBOX")" GOFLAGS=-mod=mod go install \
    -tags "$SINGBOX_TAGS" \
    "github.com/sagernet/sing-box/cmd/sing-box@$SINGBOX_VERSION"
}
# The same engine for Windows, checked under Wine by the Windows build's tests.
# go install puts cross-built programs under $GOPATH/bin/windows_amd64 and
# refuses a GOBIN, so it installs into a scratch GOPATH that shares the
# module cache.
build_singbox_exe() {
  echo "setup: cross-building sing-box.exe $SINGBOX_VERSION"
  mkdir -p "$(dirname "$SINGBOX_EXE")"
  local modcache gopath
  modcache="$(go env GOMODCACHE)"
  gopath="$(mktemp -d)"
  GOPATH="$gopath" GOMODCACHE="$modcache" GOBIN="" GOOS=windows GOARCH=amd64 GOFLAGS=-mod=mod \
    go install -tags "$SINGBOX_TAGS" \
    "github.com/sagernet/sing-box/cmd/sing-box@$SINGBOX_VERSION"
  cp "$gopath/bin/windows_amd64/sing-box.exe" "$SINGBOX_EXE.tmp"
  mv "$SINGBOX_EXE.tmp" "$SINGBOX_EXE"
  rm -rf "$gopath"
}
# The Xray-core server for the interop tests, built the same way (a cold build
# takes about two minutes of compiling plus the module downloads). Its main
# package is called "main", so it is built into a scratch folder and renamed.
build_xray() {
  echo "setup: building Xray-core $XRAY_VERSION"
  mkdir -p "$(dirname "$XRAY")"
  local xraybin
  xraybin="$(mktemp -d)"
  GOBIN="$xraybin" GOFLAGS=-mod=mod go install "github.com/xtls/xray-core/main@$XRAY_VERSION"
  mv "$xraybin/main" "$XRAY.tmp"
  mv "$XRAY.tmp" "$XRAY"
  rm -rf "$xraybin"
}
SINGBOX="$CACHE_DIR/sing-box-$SINGBOX_VERSION/sing-box"
SINGBOX_EXE="$CACHE_DIR/sing-box-$SINGBOX_VERSION/sing-box.exe"
XRAY="$CACHE_DIR/xray-$XRAY_VERSION/xray"
# The missing ones build side by side: module downloads of one overlap the
# compiling of another, and each link step runs beside another's compiling.
go_builds=()
[ -x "$SINGBOX" ] || { build_singbox & go_builds+=($!); }
[ -f "$SINGBOX_EXE" ] || { build_singbox_exe & go_builds+=($!); }
[ -x "$XRAY" ] || { build_xray & go_builds+=($!); }
go_failed=0
for pid in "${go_builds[@]}"; do
  wait "$pid" || go_failed=1
done
if ((go_failed)); then
  echo "setup: building the Go programs failed (see above)" >&2
  exit 1
fi

# Front-end packages, exactly as locked.
if [ -f frontend/package-lock.json ]; then
  (cd frontend && npm ci --no-audit --no-fund --loglevel=error)
fi
echo "setup: done"
