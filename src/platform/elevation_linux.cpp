#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "platform/elevation.h"
#include "platform/files.h"
#include "platform/internal.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace quarlo::platform {
namespace {

// Fixed system locations only: the helper runs with the user's password.
std::string FirstExisting(std::initializer_list<const char*> candidates) {
  for (const char* c : candidates) {
    if (access(c, X_OK) == 0) return c;
  }
  return {};
}

constexpr std::string_view kProtectedEngineRoot = "/usr/local/lib/quarlotun";

// Runs as root under pkexec: $1 what to install ("sing-box", the engine, or
// "quarlotun-guard", the network guard's helper), $2 the file to copy, $3
// its pin; the user is PKEXEC_UID, which pkexec sets and the caller cannot.
// The source is read with the user's own rights. Everything after the read
// acts on a file that only root can reach, and the capabilities come last
// (chown clears them): the engine gets the two a TUN device needs, the
// helper only cap_net_admin.
constexpr std::string_view kInstallScript = R"(set -eu
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
name=$1
src=$2
pin=$3
case $name in
  sing-box) caps=cap_net_admin,cap_net_raw+ep ;;
  quarlotun-guard) caps=cap_net_admin+ep ;;
  *) echo "bad name" >&2; exit 2 ;;
esac
uid=${PKEXEC_UID:?not started through pkexec}
case $uid in ''|*[!0-9]*) echo "bad user id" >&2; exit 2 ;; esac
case $pin in *[!0-9a-f]*) echo "bad pin" >&2; exit 2 ;; esac
[ ${#pin} -eq 64 ] || { echo "bad pin" >&2; exit 2; }
gid=$(getent passwd "$uid" | cut -d: -f4)
[ -n "$gid" ] || { echo "unknown user $uid" >&2; exit 2; }
top=/usr/local/lib/quarlotun
dir=$top/$uid
mkdir -p "$dir"
chown root:root "$top" "$dir"
chmod 0755 "$top" "$dir"
umask 077
tmp=$(mktemp "$dir/.$name.XXXXXX")
trap 'rm -f "$tmp" "$dir/.sing-box.sha256.new"' EXIT
setpriv --reuid="$uid" --regid="$gid" --init-groups cat -- "$src" >"$tmp"
sum=$(sha256sum "$tmp" | cut -d' ' -f1)
if [ "$sum" != "$pin" ]; then
  echo "the copy's SHA-256 $sum does not match the pin $pin" >&2
  exit 3
fi
chown "root:$gid" "$tmp"
chmod 0750 "$tmp"
setcap "$caps" "$tmp"
if [ "$name" = sing-box ]; then
  printf '%s  sing-box
' "$pin" >"$dir/.sing-box.sha256.new"
  chmod 0644 "$dir/.sing-box.sha256.new"
  mv -f "$dir/.sing-box.sha256.new" "$dir/sing-box.sha256"
fi
mv -f "$tmp" "$dir/$name"
)";

// Copies `source` into the protected folder as `name` through the root step.
Result<std::string> InstallProtected(std::string_view name, std::string_view source, std::string_view pin) {
  std::string pkexec = FirstExisting({"/usr/bin/pkexec", "/bin/pkexec"});
  if (pkexec.empty()) return Fail("pkexec is not installed");
  // The prompt names the file itself, not a link to it; what the step reads
  // is checked against the pin anyway.
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(PathFromUTF8(source), ec);
  if (ec) return Fail(Wrap(std::string(name) + " path " + std::string(source), Error(ec.message())));

  std::mutex outMu;
  std::string output;
  ProcessOptions opts;
  opts.executable = pkexec;
  opts.args = {"/bin/sh", "-c", std::string(kInstallScript), "quarlotun-install", std::string(name), PathToUTF8(real),
               std::string(pin)};
  opts.output = [&](std::string_view chunk) {
    std::lock_guard lock(outMu);
    if (output.size() < 512) output.append(chunk.substr(0, 512 - output.size()));
  };
  auto proc = Process::Start(std::move(opts));
  if (!proc) return Fail(proc.error());
  Error err = (*proc)->Wait();
  if (err) {
    std::string said;
    {
      std::lock_guard lock(outMu);
      said = TrimSpace(output);
    }
    if (auto nl = said.rfind('\n'); nl != std::string::npos) said = TrimSpace(said.substr(nl + 1));
    if (said.empty()) return Fail(err);
    return Fail(Error::Wrapped(err.Text() + " (" + said + ")", err));
  }
  return JoinPath(ProtectedEngineFolder(), name);
}

}  // namespace

TunPrivilegeModel TunPrivileges() { return TunPrivilegeModel::EngineCapabilities; }

bool IsProcessElevated() { return geteuid() == 0; }

Error ShellExecuteRunAs(std::string_view, std::string_view) {
  return Error("elevated relaunch is not available on this system");
}

namespace {

// The file's raw "security.capability" attribute; "" when it has none.
Result<std::string> FileCapabilities(std::string_view path) {
  std::string p(path);
  char buf[64];
  ssize_t n = getxattr(p.c_str(), "security.capability", buf, sizeof buf);
  if (n < 0) {
    int code = errno;
    if (code == ENODATA || code == ENOTSUP) return std::string();
    return Fail(internal::PathError("getxattr", p, static_cast<unsigned long>(code)));
  }
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

Result<bool> HasTunCapabilities(std::string_view path) {
  auto raw = FileCapabilities(path);
  if (!raw) return Fail(raw.error());
  return FileCapabilitiesGrantTun(*raw);
}

Result<bool> HasGuardCapability(std::string_view path) {
  auto raw = FileCapabilities(path);
  if (!raw) return Fail(raw.error());
  return FileCapabilitiesGrantGuard(*raw);
}

std::string ProtectedEngineFolder() { return std::string(kProtectedEngineRoot) + "/" + std::to_string(geteuid()); }

Result<std::string> InstallProtectedEngine(std::string_view source, std::string_view pin) {
  return InstallProtected("sing-box", source, pin);
}

Result<std::string> InstallProtectedGuard(std::string_view source, std::string_view pin) {
  return InstallProtected("quarlotun-guard", source, pin);
}

std::string GroupNeededToRun(std::string_view path) {
  std::string p(path);
  if (access(p.c_str(), X_OK) == 0) return {};
  struct stat st {};
  if (stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // Only a file meant for its group: executable there, not for others, and
  // not ours.
  if (!(st.st_mode & S_IXGRP) || (st.st_mode & S_IXOTH) || st.st_uid == geteuid()) return {};
  if (st.st_gid == getegid()) return {};
  int n = getgroups(0, nullptr);
  if (n > 0) {
    std::vector<gid_t> groups(static_cast<size_t>(n));
    n = getgroups(n, groups.data());
    for (int i = 0; i < n; ++i) {
      if (groups[static_cast<size_t>(i)] == st.st_gid) return {};
    }
  }
  std::vector<char> buf(16384);
  struct group g {};
  struct group* found = nullptr;
  if (getgrgid_r(st.st_gid, &g, buf.data(), buf.size(), &found) == 0 && found && found->gr_name) {
    return found->gr_name;
  }
  return std::to_string(st.st_gid);
}

std::string CurrentUserName() {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name) {
    return found->pw_name;
  }
  return {};
}

std::vector<std::string> ProcessArguments(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
  return out;
}

}  // namespace quarlo::platform
