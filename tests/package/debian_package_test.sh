#!/usr/bin/env bash
# The Debian package as a user meets it, on this machine (as root):
#
#   build it from the program in BUILD_DIR, install it with apt-get, check the
#   engine's owner, group, mode, capabilities and pin, and the network guard's
#   helper's owner, group, mode and capability; as a member of the group hold
#   the guard with the installed helper in a network namespace of its own, as
#   a user outside the group be refused the helper; as a member of the
#   group "quarlotun" carry a real VLESS + REALITY tunnel between network
#   namespaces with the installed engine (the real-tunnel test, its client
#   run under the member's uid); as a user outside the group see the connect
#   refused with the group's name and the command that adds them; remove
#   (files and capabilities gone, group kept), purge (group gone too), and
#   check that nothing of the package is left.
#
#   tests/package/debian_package_test.sh BUILD_DIR
#
# BUILD_DIR holds a built program, engine_tests and engine_netns_helper.
# Everything made here (users, the package, scratch files) goes at the end,
# also after a failure.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BUILD_DIR=$(cd "${1:?usage: debian_package_test.sh BUILD_DIR}" && pwd)

LIB=/usr/lib/quarlotun
ENGINE=$LIB/sing-box
GUARD=$LIB/quarlotun-guard
ID=$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')
MEMBER=qtm$ID
OUTSIDER=qto$ID
SCRATCH=$(mktemp -d /tmp/quarlo-deb-XXXXXX)
chmod 0755 "$SCRATCH"
made_users=()

fail() {
  echo "package test: $*" >&2
  exit 1
}

cleanup() {
  local u
  for u in "${made_users[@]}"; do userdel "$u" 2>/dev/null || true; done
  if dpkg-query -W -f='${db:Status-Status}' quarlotun 2>/dev/null | grep -qv '^not-installed$'; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq quarlotun >/dev/null 2>&1 || true
  fi
  [ -n "${KEEP_SCRATCH:-}" ] || rm -rf "$SCRATCH"
}
trap cleanup EXIT

[ "$(id -u)" = 0 ] || fail "needs root"
if dpkg-query -W -f='${db:Status-Status}' quarlotun 2>/dev/null | grep -q '^installed$'; then
  trap - EXIT
  [ -n "${KEEP_SCRATCH:-}" ] || rm -rf "$SCRATCH"
  fail "quarlotun is already installed here; purge it first"
fi

echo "--- build"
"$ROOT/scripts/package-deb.sh" --build-dir "$BUILD_DIR"
VERSION=$(sed -n 's/^project(QuarloTun VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
DEB="$ROOT/build/quarlotun_${VERSION}_amd64.deb"
[ -f "$DEB" ] || fail "no $DEB"

echo "--- install"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$DEB" >/dev/null

[ "$(stat -c '%U:%G %a' "$ENGINE")" = "root:quarlotun 750" ] ||
  fail "engine is $(stat -c '%U:%G %a' "$ENGINE"), want root:quarlotun 750"
caps=$(getcap "$ENGINE")
case "$caps" in
  *cap_net_admin,cap_net_raw=ep*) ;;
  *) fail "engine capabilities: '$caps'" ;;
esac
[ "$(stat -c '%U:%G %a' "$GUARD")" = "root:quarlotun 750" ] ||
  fail "guard helper is $(stat -c '%U:%G %a' "$GUARD"), want root:quarlotun 750"
caps=$(getcap "$GUARD")
case "$caps" in
  *" cap_net_admin=ep") ;;
  *) fail "guard helper capabilities: '$caps' (want cap_net_admin=ep only)" ;;
esac
[ "$(stat -c '%U:%G %a' "$LIB/sing-box.sha256")" = "root:root 644" ] || fail "pin file owner or mode"
(cd "$LIB" && sha256sum --quiet -c sing-box.sha256) || fail "the installed engine does not match its pin"
[ "$(readlink -f /usr/bin/quarlotun)" = "$LIB/quarlotun" ] || fail "/usr/bin/quarlotun does not lead to $LIB/quarlotun"
[ "$(stat -c '%U:%G' "$LIB/quarlotun")" = "root:root" ] || fail "program owner"
# The window module: beside the program, root's, and everything it needs is
# installed with the package (a missing library would only show once a
# window is opened).
[ "$(stat -c '%U:%G %a' "$LIB/quarlotun-gtk.so")" = "root:root 644" ] || fail "window module owner or mode"
missing=$(ldd "$LIB/quarlotun-gtk.so" | grep 'not found' || true)
[ -z "$missing" ] || fail "the window module's libraries are missing: $missing"
dpkg-query -W -f='${Depends}' quarlotun | grep -q 'libwebkit2gtk-4.1-0' || fail "the package does not depend on WebKitGTK"
for f in /usr/share/applications/com.quarlotun.client.desktop /usr/share/icons/hicolor/256x256/apps/quarlotun.png \
  /usr/share/icons/hicolor/scalable/apps/quarlotun.svg; do
  [ -f "$f" ] || fail "missing $f"
done
appstreamcli validate --no-net --explain /usr/share/metainfo/com.quarlotun.client.metainfo.xml >/dev/null ||
  fail "appstreamcli rejects the installed metainfo"

echo "--- users"
useradd --no-create-home --shell /usr/sbin/nologin --groups quarlotun "$MEMBER"
made_users+=("$MEMBER")
useradd --no-create-home --shell /usr/sbin/nologin "$OUTSIDER"
made_users+=("$OUTSIDER")

echo "--- the guard's helper as a member of the group, and as a user outside it"
# Each in a network namespace of its own with only loopback: the table it
# loads there blocks nothing of this machine. The helper is started by a
# shell of the user's own: setpriv itself still holds root's rights when it
# starts its program.
guard_as() {
  printf 'mark 20820\n' | unshare -n -- setpriv --reuid="$1" --regid="$1" --init-groups /bin/sh -c 'exec "$0"' "$GUARD" 2>&1
}
out=$(guard_as "$MEMBER") || fail "the helper failed for a member of the group: $out"
[ "$out" = ready ] || fail "the helper said '$out' for a member of the group, want 'ready'"
if out=$(guard_as "$OUTSIDER"); then fail "a user outside the group ran the helper: $out"; fi
case "$out" in
  *"Permission denied"*) ;;
  *) fail "a user outside the group got '$out', want a refusal to run the helper" ;;
esac

echo "--- tunnel as a member of the group"
QUARLO_REAL_SINGBOX="$ENGINE" QUARLO_REQUIRE_REAL_ENGINE=1 QUARLO_TUNNEL_CLIENT_USER="$MEMBER" \
  "$BUILD_DIR/tests/engine/engine_tests" --gtest_filter='RealTunnel.CarriesTrafficThroughTheManagerAndStopsCleanly' \
  --gtest_brief=1

echo "--- connect as a user outside the group"
work="$SCRATCH/outsider"
# Its own network namespace with only loopback: nothing it tries can leave.
unshare -n -- sh -c 'ip link set lo up && exec "$@"' sh "$BUILD_DIR/tests/engine/engine_netns_helper" client --engine "$ENGINE" --engine-in-place 1 \
  --user "$OUTSIDER" --work "$work" --link \
  "vless://b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:9?type=tcp&security=reality&sni=r.test&pbk=VQSsWttkY4BUoWzuCYHAZ4X98OWq9b5VrSfh0ulx_go&sid=6ba85179e30d4fc2" \
  --http 127.0.0.1:9 --probe-tcp 127.0.0.1:9 --probe-dns 127.0.0.1:9 --report "$work/report.json"
node - "$work/report.json" "$OUTSIDER" <<'EOF'
const fs = require('node:fs');
const assert = require('node:assert/strict');
const [file, user] = process.argv.slice(2);
const r = JSON.parse(fs.readFileSync(file, 'utf8'));
const command = `sudo usermod -aG quarlotun ${user}`;
assert.match(r.connect_error, /only members of the group "quarlotun"/, r.connect_error);
assert.ok(r.connect_error.includes(command), r.connect_error);
assert.equal(r.state_after_connect, 'error');
assert.ok(r.status_after_connect.startsWith('Connection failed: [insufficient_privileges] Only members of the group'),
  r.status_after_connect);
assert.ok(r.status_after_connect.includes(command), r.status_after_connect);
assert.deepEqual(r.engine_pids_after_connect, []);
EOF

echo "--- remove"
for u in "${made_users[@]}"; do userdel "$u"; done
made_users=()
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq quarlotun >/dev/null
[ ! -e "$LIB" ] && [ ! -L /usr/bin/quarlotun ] || fail "files left after remove"
getent group quarlotun >/dev/null || fail "remove took the group too"

echo "--- purge"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq quarlotun >/dev/null
! getent group quarlotun >/dev/null || fail "the group is left after purge"
[ -z "$(dpkg-statoverride --list "$ENGINE" || true)" ] || fail "the stat override is left after purge"
[ -z "$(dpkg-statoverride --list "$GUARD" || true)" ] || fail "the helper's stat override is left after purge"
left=$(find /usr/lib/quarlotun /usr/bin/quarlotun /usr/share/doc/quarlotun /usr/share/applications/com.quarlotun.client.desktop \
  /usr/share/metainfo/com.quarlotun.client.metainfo.xml /usr/share/man/man1/quarlotun.1.gz /var/lib/quarlotun \
  /usr/share/icons/hicolor -name 'quarlotun*' -o -path '*quarlotun*' 2>/dev/null || true)
[ -z "$left" ] || fail "left after purge: $left"
if dpkg-query -W -f='${db:Status-Status}' quarlotun 2>/dev/null | grep -qv '^not-installed$'; then
  fail "dpkg still knows quarlotun: $(dpkg-query -W -f='${db:Status-Status}' quarlotun)"
fi
echo "--- package test passed"
