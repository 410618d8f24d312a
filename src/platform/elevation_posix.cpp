/*
 * Supports the TUN privilege model in which the process is never relaunched and the engine binary
 * carries file capabilities instead. HasTunCapabilities reads the file's security.capability
 * attribute and passes the raw value to FileCapabilitiesGrantTun. GrantTunCapabilities runs setcap
 * under pkexec on the engine's absolute path and folds the first line of the tool's output into
 * the error. ProcessArguments copies argv after the program name unchanged.
 */
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "base/text.h"
#include "platform/elevation.h"
#include "platform/files.h"
#include "platform/internal.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace quarlo::platform {
namespace {

// Fixed system locations only: the helper runs with the user's password.
std::string firstExisting(std::initializer_list<const char*> candidates) {
  // Returns the first candidate this process may execute, or an empty string when none qualifies.
  for (const char* c : candidates) {
    if (access(c, X_OK) == 0) return c;
  }
  return {};
}

}  // namespace

TunPrivilegeModel TunPrivileges() { return TunPrivilegeModel::EngineCapabilities; }

bool IsProcessElevated() { return geteuid() == 0; }

Error ShellExecuteRunAs(std::string_view, std::string_view) {
  return Error("elevated relaunch is not available on this system");
}

Result<bool> HasTunCapabilities(std::string_view path) {
  std::string p(path);
  char buf[64];
  // getxattr fails instead of truncating when the value exceeds the 64-byte buffer, so a short
  // read never reaches the parser.
  ssize_t n = getxattr(p.c_str(), "security.capability", buf, sizeof buf);
  if (n < 0) {
    int code = errno;
    // A file without the attribute, or a filesystem without extended attributes, counts as not
    // capable rather than as an error.
    if (code == ENODATA || code == ENOTSUP) return false;
    return fail(internal::PathError("getxattr", p, static_cast<unsigned long>(code)));
  }
  return FileCapabilitiesGrantTun(std::string_view(buf, static_cast<size_t>(n)));
}

Error GrantTunCapabilities(std::string_view path) {
  std::string pkexec = firstExisting({"/usr/bin/pkexec", "/bin/pkexec"});
  if (pkexec.empty()) return Error("pkexec is not installed");
  std::string setcap = firstExisting({"/usr/sbin/setcap", "/sbin/setcap", "/usr/bin/setcap"});
  if (setcap.empty()) return Error("setcap is not installed");
  std::error_code ec;
  // Links are left unresolved; the path is made absolute and normalized so pkexec gets a full path
  // that does not depend on the current directory.
  std::filesystem::path abs = std::filesystem::absolute(PathFromUTF8(path), ec);
  if (ec) return wrap("engine path", Error(ec.message()));

  std::mutex outMu;
  std::string output;
  ProcessOptions opts;
  opts.executable = pkexec;
  opts.args = {setcap, "cap_net_admin,cap_net_raw+ep", PathToUTF8(abs.lexically_normal())};
  // Output is gathered under a lock and capped at 512 bytes in total, however many chunks arrive.
  opts.output = [&](std::string_view chunk) {
    std::lock_guard lock(outMu);
    if (output.size() < 512) output.append(chunk.substr(0, 512 - output.size()));
  };
  auto proc = Process::Start(std::move(opts));
  if (!proc) return proc.error();
  Error err = (*proc)->Wait();
  if (!err) return {};
  std::string said;
  {
    std::lock_guard lock(outMu);
    said = TrimSpace(output);
  }
  // Only the first line of output is kept for the error text.
  if (auto nl = said.find('\n'); nl != std::string::npos) said = TrimSpace(said.substr(0, nl));
  if (said.empty()) return err;
  return Error::Wrapped(err.Text() + " (" + said + ")", err);
}

std::vector<std::string> ProcessArguments(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
  return out;
}

}  // namespace quarlo::platform
