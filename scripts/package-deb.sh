#!/usr/bin/env bash
# Builds the Debian package build/quarlotun_<version>_amd64.deb with
# dpkg-deb: the program in /usr/lib/quarlotun (and /usr/bin/quarlotun
# pointing at it), its window module, the network guard's helper and the pinned sing-box beside it,
# the desktop entry, icons,
# AppStream metainfo and manual page. The package's dependencies come from
# the binaries (dpkg-shlibdeps); lintian checks the result.
#
#   scripts/package-deb.sh [--build-dir DIR] [--no-lintian]
#
# Without --build-dir the program is built into build/release (as run.sh
# does); with it, the program already built there is packaged.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

BUILD_DIR=""
LINTIAN=1
while (($#)); do
  case "$1" in
    --build-dir) BUILD_DIR=$2; shift 2 ;;
    --no-lintian) LINTIAN=0; shift ;;
    *) echo "package-deb: unknown argument $1" >&2; exit 2 ;;
  esac
done

# The one version source: the project() line of CMakeLists.txt.
VERSION=$(sed -n 's/^project(QuarloTun VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$VERSION" ] || { echo "package-deb: no version in CMakeLists.txt" >&2; exit 1; }
. scripts/versions.sh
SINGBOX="${QUARLO_PACKAGE_SINGBOX:-$SINGBOX_DIR/sing-box}"
[ -x "$SINGBOX" ] || { echo "package-deb: no engine at $SINGBOX (run scripts/setup.sh)" >&2; exit 1; }
# Dates inside the package follow the last commit, so a rebuild is the same.
SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}"
export SOURCE_DATE_EPOCH
# ImageMagick itself, not whatever wraps it earlier on PATH.
CONVERT=/usr/bin/convert

if [ -z "$BUILD_DIR" ]; then
  BUILD_DIR=build/release
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/quarlotun/ccache}"
  if [ -f frontend/package.json ]; then
    (cd frontend && npm run build)
  fi
  cmake --preset linux -B "$BUILD_DIR" -DQUARLO_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD_DIR" -j "$(nproc)" --target quarlotun
fi
PROGRAM="$BUILD_DIR/src/app/quarlotun"
MODULE="$BUILD_DIR/src/app/quarlotun-gtk.so"
GUARD="$BUILD_DIR/src/app/quarlotun-guard"
[ -x "$PROGRAM" ] || { echo "package-deb: no program at $PROGRAM" >&2; exit 1; }
[ -f "$MODULE" ] || { echo "package-deb: no window module at $MODULE" >&2; exit 1; }
[ -x "$GUARD" ] || { echo "package-deb: no guard helper at $GUARD" >&2; exit 1; }

OUT="$ROOT/build/quarlotun_${VERSION}_amd64.deb"
STAGE="$ROOT/build/deb-stage"
rm -rf "$STAGE"
PKG="$STAGE/root"
SRC=packaging/linux
mkdir -p "$PKG/DEBIAN" "$PKG/usr/bin" "$PKG/usr/lib/quarlotun" "$PKG/usr/share/applications" \
  "$PKG/usr/share/metainfo" "$PKG/usr/share/man/man1" "$PKG/usr/share/doc/quarlotun" \
  "$PKG/usr/share/icons/hicolor/scalable/apps"

# Program, its window module (loaded from beside it when a window opens),
# the network guard's helper and the engine, all stripped; the pin is the
# digest of the engine as shipped. The group, mode and capabilities of the
# engine and the helper are set by the maintainer scripts.
install -m 0755 "$PROGRAM" "$PKG/usr/lib/quarlotun/quarlotun"
install -m 0644 "$MODULE" "$PKG/usr/lib/quarlotun/quarlotun-gtk.so"
install -m 0755 "$GUARD" "$PKG/usr/lib/quarlotun/quarlotun-guard"
install -m 0755 "$SINGBOX" "$PKG/usr/lib/quarlotun/sing-box"
strip --remove-section=.comment --remove-section=.note --strip-unneeded \
  "$PKG/usr/lib/quarlotun/quarlotun" "$PKG/usr/lib/quarlotun/quarlotun-gtk.so" \
  "$PKG/usr/lib/quarlotun/quarlotun-guard" "$PKG/usr/lib/quarlotun/sing-box"
(cd "$PKG/usr/lib/quarlotun" && sha256sum sing-box >sing-box.sha256)
chmod 0644 "$PKG/usr/lib/quarlotun/sing-box.sha256"
ln -s ../lib/quarlotun/quarlotun "$PKG/usr/bin/quarlotun"

# Desktop integration.
install -m 0644 "$SRC/com.quarlotun.client.desktop" "$PKG/usr/share/applications/"
RELEASE_DATE=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%d)
sed -e "s/@VERSION@/$VERSION/" -e "s/@DATE@/$RELEASE_DATE/" "$SRC/com.quarlotun.client.metainfo.xml" \
  >"$PKG/usr/share/metainfo/com.quarlotun.client.metainfo.xml"
chmod 0644 "$PKG/usr/share/metainfo/com.quarlotun.client.metainfo.xml"
install -m 0644 "$SRC/quarlotun.svg" "$PKG/usr/share/icons/hicolor/scalable/apps/quarlotun.svg"
# The drawing of quarlotun.svg at each size: a disc and a four-pointed star.
for size in 16 22 24 32 48 64 128 256; do
  dir="$PKG/usr/share/icons/hicolor/${size}x${size}/apps"
  mkdir -p "$dir"
  read -r circle star < <(awk -v k="$(awk -v s=$size 'BEGIN{print s/32}')" 'BEGIN {
    pi = atan2(0, -1)
    printf "%.3f,%.3f,%.3f,%.3f ", 16*k, 16*k, 16*k, 0.5*k
    for (i = 0; i < 8; i++) {
      a = i * pi / 4; r = (i % 2 == 0) ? 12 : 3.4
      printf "%s%.3f,%.3f", (i ? ";" : ""), (16 + r*sin(a))*k, (16 - r*cos(a))*k
    }
    print ""
  }')
  IFS=, read -r cx cy px py <<<"$circle"
  "$CONVERT" -size "${size}x${size}" xc:none -fill white -draw "circle $cx,$cy $px,$py" \
    -fill '#050b18' -draw "polygon ${star//;/ }" -define png:exclude-chunks=date,time \
    PNG32:"$dir/quarlotun.png"
  chmod 0644 "$dir/quarlotun.png"
done

# Documentation.
gzip -9n <"$SRC/quarlotun.1" >"$PKG/usr/share/man/man1/quarlotun.1.gz"
install -m 0644 "$SRC/debian/copyright" "$PKG/usr/share/doc/quarlotun/copyright"
{
  echo "quarlotun ($VERSION) unstable; urgency=medium"
  echo
  echo "  * Release $VERSION."
  echo
  echo " -- The QuarloTun developers <packages@quarlotun.com>  $(date -u -R -d "@$SOURCE_DATE_EPOCH")"
} | gzip -9n >"$PKG/usr/share/doc/quarlotun/changelog.gz"
chmod 0644 "$PKG/usr/share/man/man1/quarlotun.1.gz" "$PKG/usr/share/doc/quarlotun/changelog.gz"

# Dependencies of the program, its module, the helper and the engine, as dpkg-shlibdeps finds them;
# it wants a source tree around it, which a small one here provides.
mkdir -p "$STAGE/src/debian"
printf 'Source: quarlotun\n\nPackage: quarlotun\nArchitecture: amd64\n' >"$STAGE/src/debian/control"
SHLIBS=$(cd "$STAGE/src" && dpkg-shlibdeps -O "$PKG/usr/lib/quarlotun/quarlotun" \
  "$PKG/usr/lib/quarlotun/quarlotun-gtk.so" "$PKG/usr/lib/quarlotun/quarlotun-guard" "$PKG/usr/lib/quarlotun/sing-box" \
  2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$SHLIBS" ] || { echo "package-deb: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
# setcap and groupadd run in the maintainer scripts.
DEPENDS="$SHLIBS, libcap2-bin, passwd"

install -m 0755 "$SRC/debian/postinst" "$SRC/debian/postrm" "$PKG/DEBIAN/"
SIZE=$(du -sk --exclude=DEBIAN "$PKG" | cut -f1)
sed -e "s/@VERSION@/$VERSION/" -e "s/@SIZE@/$SIZE/" -e "s/@DEPENDS@/$DEPENDS/" "$SRC/debian/control.in" \
  >"$PKG/DEBIAN/control"
(cd "$PKG" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) >"$PKG/DEBIAN/md5sums"
chmod 0644 "$PKG/DEBIAN/control" "$PKG/DEBIAN/md5sums"
find "$PKG" -type d -exec chmod 0755 {} +
find "$PKG" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

rm -f "$OUT"
dpkg-deb --root-owner-group -Zxz --build "$PKG" "$OUT" >/dev/null
rm -rf "$STAGE"
echo "package-deb: $OUT"

if ((LINTIAN)); then
  # Fails on errors; warnings are printed and kept (see README).
  lintian --fail-on error "$OUT" ||
    { echo "package-deb: lintian reports errors" >&2; exit 1; }
fi
