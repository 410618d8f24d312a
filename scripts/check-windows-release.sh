#!/usr/bin/env bash
# Checks the Windows release in dist/ the way a user meets it, under Wine in
# a fresh prefix of its own (removed afterwards): the installer refuses a
# Windows older than 10; a silent install puts exactly the archive's files,
# the engine's matching pin, the shortcut and the uninstall entry in place,
# and starts nothing (the finish page's "Run QuarloTun" is not in silent mode);
# the installed program prints its version, serves its page headless and
# answers a bridge call; installing again over the running program first
# makes it quit and keeps the user's data; a silent uninstall removes the
# program, the shortcut, the entry and its autostart value, and keeps the
# user's data; the wizard, walked page by page in Russian and in English,
# ends on a finish page whose "Run QuarloTun" box is checked and starts the
# program. The wizard needs a screen: without one the check runs itself
# under Xvfb.
#
#   scripts/check-windows-release.sh [dist folder]
set -euo pipefail
if [ -z "${DISPLAY:-}" ]; then
  command -v xvfb-run >/dev/null || { echo "windows release check: FAILED: no display and no xvfb-run" >&2; exit 1; }
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$@"
fi
cd "$(dirname "$0")/.."
ROOT=$PWD
DIST="${1:-$ROOT/dist}"

VERSION=$(sed -n 's/^project(QuarloTun VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
NAME="QuarloTun-$VERSION-windows-x64"
SETUP="$DIST/$NAME-setup.exe"
ARCHIVE="$DIST/$NAME.zip"
UNINSTALL_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\QuarloTun'
RUN_KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

fail() {
  printf 'windows release check: FAILED: %s\n' "$*" >&2
  exit 1
}
ok() { printf '  ok  %s\n' "$*"; }

[ -f "$SETUP" ] && [ -f "$ARCHIVE" ] || fail "no $NAME release in $DIST: run scripts/release-windows.sh"
(cd "$DIST" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match"
ok "checksums"

mkdir -p "$ROOT/build"
work=$(mktemp -d "$ROOT/build/wine-release-check.XXXXXX")
export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=-all
app_pid=""
cleanup() {
  [ -z "$app_pid" ] || kill "$app_pid" 2>/dev/null || true
  timeout 30 wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# One wineserver for the whole check: each wine command then starts at once.
w() { timeout 120 wine "$@"; }
reg_dump() { w reg query "$1" 2>/dev/null | tr -d '\r' || true; }
value_in() { # DUMP NAME -> the value's data, or nothing
  sed -n "s/^ *$2 *REG_[A-Z_]* *//p" <<<"$1"
}
reg_value() { value_in "$(reg_dump "$1")" "$2"; }
# The Windows side of the check (Wine's tasklist lists nothing; the wizard
# is walked from inside).
x86_64-w64-mingw32-gcc -O1 -municode -o "$work/release_check.exe" tests/package/release_check_windows.c -luser32 ||
  fail "could not build the check's Windows helper"
# Whether the program runs in this prefix.
program_running() { w "$work/release_check.exe" running quarlotun.exe; }
# Waits up to 60 s for a condition, checking every 0.2 s.
wait_until() {
  local i
  for i in $(seq 300); do
    if "$@"; then return 0; fi
    sleep 0.2
  done
  return 1
}

mkdir "$WINEPREFIX"
wineserver -p
timeout 300 wineboot -i >/dev/null 2>&1 || fail "could not create a Wine prefix"
drive_c="$WINEPREFIX/drive_c"
dest="$drive_c/Program Files/QuarloTun"
shortcut="$drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/QuarloTun.lnk"
appdata=$(w cmd /c echo %APPDATA% | tr -d '\r')
data="$(winepath -u "$appdata")/QuarloTun"

# A new prefix reports Windows 7: the installer must refuse it and install nothing.
w "$SETUP" /S >/dev/null && fail "the installer ran on Windows 7"
[ ! -e "$dest" ] || fail "the refused install left $dest"
ok "refuses Windows 7"
w reg add 'HKCU\Software\Wine' /v Version /d win10 /f >/dev/null

w "$SETUP" /S >/dev/null || fail "silent install failed"
! program_running || fail "the silent install started the program"
expected="LICENSE.txt THIRD-PARTY-NOTICES.txt quarlotun.exe sing-box.exe sing-box.sha256 uninstall.exe"
[ "$(cd "$dest" && ls | LC_ALL=C sort | xargs)" = "$expected" ] ||
  fail "installed files: $(cd "$dest" && ls | xargs), expected $expected"
pin=$(awk '{ print $1; exit }' "$dest/sing-box.sha256")
[ "$pin" = "$(sha256sum <"$dest/sing-box.exe" | cut -d' ' -f1)" ] || fail "the pin does not match sing-box.exe"
mkdir "$work/zip"
(cd "$work/zip" && unzip -q "$ARCHIVE")
[ "$(cd "$work/zip/$NAME" && ls | LC_ALL=C sort | xargs) uninstall.exe" = "$expected" ] ||
  fail "the archive holds $(cd "$work/zip/$NAME" && ls | xargs)"
for f in "$work/zip/$NAME"/*; do
  cmp -s "$f" "$dest/$(basename "$f")" || fail "$(basename "$f") differs between the archive and the install"
done
[ -f "$shortcut" ] || fail "no Start-menu shortcut"
ok "files, pin and shortcut; the archive holds the same files; nothing started"

entry=$(reg_dump "$UNINSTALL_KEY")
want_entry() { # NAME DATA
  local got
  got=$(value_in "$entry" "$1")
  [ "$got" = "$2" ] || fail "uninstall entry $1 is [$got], expected [$2]"
}
want_entry DisplayName QuarloTun
want_entry DisplayVersion "$VERSION"
want_entry Publisher QuarloTun
want_entry DisplayIcon 'C:\Program Files\QuarloTun\quarlotun.exe,0'
want_entry UninstallString '"C:\Program Files\QuarloTun\uninstall.exe"'
want_entry QuietUninstallString '"C:\Program Files\QuarloTun\uninstall.exe" /S'
size=$(value_in "$entry" EstimatedSize)
[[ "$size" =~ ^0x[0-9a-f]+$ ]] && ((size > 1024)) || fail "EstimatedSize is [$size]"
ok "uninstall entry"

exe='C:\Program Files\QuarloTun\quarlotun.exe'
[ "$(w "$exe" --version | tr -d '\r')" = "QuarloTun $VERSION" ] || fail "--version did not print QuarloTun $VERSION"
ok "--version"

# The installed program, headless, from its own folder.
timeout 120 wine "$exe" --headless >"$work/app.out" 2>&1 &
app_pid=$!
url=""
for _ in $(seq 600); do
  url=$(grep -o 'http://127\.0\.0\.1:[0-9]*/[^[:space:]]*' "$work/app.out" | head -1 || true)
  [ -z "$url" ] && kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$url" ] || fail "the program printed no address: $(cat "$work/app.out")"
origin=${url%%/\?*}
jar="$work/cookies"
page=$(curl -sS --max-time 20 -L -c "$jar" -b "$jar" "$url") || fail "the page was not served"
grep -q "<meta name=\"quarlotun-version\" content=\"$VERSION\">" <<<"$page" || fail "the page is not this version's"
# One bridge call: the start address holds either a one-time ticket that is
# traded for a header token, or a secret the first load made into a cookie.
auth=()
case "$url" in
  *'?t='*)
    token=$(curl -sS --max-time 20 -X POST -H "Origin: $origin" -H "X-Quarlo-Ticket: ${url##*\?t=}" \
      "$origin/bridge/session" |
      sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
    [ -n "$token" ] || fail "the start ticket was not traded for a session"
    auth=(-H "X-Quarlo-Token: $token")
    ;;
  *) auth=(-b "$jar") ;;
esac
# The program turns on its own autostart: the uninstaller has to take it away again.
answer=$(curl -sS --max-time 20 -X POST "${auth[@]}" -H "Origin: $origin" -H 'Content-Type: application/json' \
  --data '{"method":"SetStartVpnWithSystem","args":[true]}' "$origin/bridge/call")
[ "$answer" = '{"ok":true,"result":null}' ] || fail "the bridge answered $answer"
[ "$(reg_value "$RUN_KEY" QuarloTun)" = "\"$exe\" --autostart" ] || fail "the autostart value was not written"
[ -f "$data/settings.json" ] || fail "no settings in $data"
# The process list sees a running program (so its silence after a silent install counts).
program_running || fail "the process list does not show the running program"
ok "headless: the page served, a bridge call answered"

# Installing again over the running program makes it quit first.
w reg add "$RUN_KEY" /v Unrelated /d 'C:\Other\other.exe' /f >/dev/null
w "$SETUP" /S >/dev/null || fail "the install over the running program failed"
app_gone() { ! kill -0 "$app_pid" 2>/dev/null; }
wait_until app_gone || fail "the running program did not quit for the upgrade"
app_pid=""
! program_running || fail "the silent upgrade started the program again"
[ -f "$data/settings.json" ] || fail "the upgrade lost the user's data"
ok "upgrade over the running program: it quit, the user's data stayed"

# The quiet uninstall command as the entry gives it: a quoted program, then its switches.
quiet=$(value_in "$entry" QuietUninstallString)
uninstaller=${quiet#\"}
uninstaller=${uninstaller%%\"*}
read -r -a switches <<<"${quiet##*\" }"
# The uninstaller runs a copy of itself from the temporary folder and returns
# at once; its work shows in the folder and the entry going away.
w "$uninstaller" "${switches[@]}" || fail "silent uninstall failed"
gone() { [ ! -e "$1" ]; }
wait_until gone "$dest" || fail "the uninstall left $(ls "$dest" | xargs)"
entry_gone() { ! w reg query "$UNINSTALL_KEY" >/dev/null 2>&1; }
wait_until entry_gone || fail "the uninstall left its entry"
[ ! -e "$shortcut" ] || fail "the uninstall left the shortcut"
[ -z "$(reg_value "$RUN_KEY" QuarloTun)" ] || fail "the uninstall left the autostart value"
[ "$(reg_value "$RUN_KEY" Unrelated)" = 'C:\Other\other.exe' ] || fail "the uninstall took another program's autostart value"
[ -f "$data/settings.json" ] || fail "the silent uninstall deleted the user's data"
ok "silent uninstall: program, shortcut, entry and autostart gone; the user's data kept"

# The wizard as a user walks it, in each language: the finish page's box is
# there, checked, and starts the program as the Start-menu shortcut does.
# Nothing may open a browser here: the program, without Edge, would ask for
# the default one.
w reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /d true /f >/dev/null
installed_exe="$dest/quarlotun.exe"
program_gone() { ! program_running; }
for lang in ru_RU.UTF-8:"Запустить QuarloTun" en_US.UTF-8:"Run QuarloTun"; do
  locale=${lang%%:*} text=${lang#*:}
  walked=$(LC_ALL=$locale LANG=$locale timeout 180 wine "$work/release_check.exe" wizard "$SETUP" | tr -d '\r') ||
    fail "the wizard ($locale) did not end on a page with a check box: $walked"
  grep -qxF "box: $text|checked" <<<"$walked" || fail "the finish page ($locale) offers [$walked], expected a checked \"$text\""
  grep -qx "exit: 0" <<<"$walked" || fail "the wizard ($locale) ended with $walked"
  wait_until program_running || fail "the finish page's box ($locale) did not start the program"
  # It quits when asked, as the installer asks it; then the next round starts afresh.
  w "$installed_exe" --quit >/dev/null || fail "the program started from the finish page did not quit"
  wait_until program_gone || fail "the program started from the finish page is still running"
  w "$dest/uninstall.exe" /S >/dev/null || fail "uninstall after the wizard failed"
  wait_until gone "$dest" || fail "the uninstall after the wizard left $(ls "$dest" | xargs)"
done
ok "wizard in Russian and English: the finish page's \"Run QuarloTun\" box is checked and starts the program"
