// The rights a TUN device needs, per OS. Windows runs the whole program
// elevated and relaunches itself through the elevation prompt. Linux keeps the
// program unprivileged (a root GUI loses the user's session bus, keyring and
// tray) and runs an engine that carries the two file capabilities it needs:
// the package's, which only members of the group "quarlotun" may run, or,
// from a source build, a root-owned copy made once through polkit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarlo::platform {

enum class TunPrivilegeModel {
  ElevatedProcess,     // Windows: the process itself must be elevated
  EngineCapabilities,  // Linux: root, or the engine carries cap_net_admin,cap_net_raw
};
TunPrivilegeModel TunPrivileges();

// Windows: the token of this process is elevated (TokenElevation); a token
// that cannot be opened or queried counts as not elevated. Linux: the
// effective user is root.
bool IsProcessElevated();

// Windows: starts `executable` with `parameters` through ShellExecuteW "runas"
// (shell32 loaded from the system folder only) and does not wait for it.
// Errors: "encode verb: %w", "encode executable path: %w",
// "encode arguments: %w", "uac relaunch failed: %w" (the system error),
// "uac relaunch failed with shell code %d". Linux: always an error.
Error ShellExecuteRunAs(std::string_view executable, std::string_view parameters);

// Linux: whether the file carries cap_net_admin and cap_net_raw as permitted
// and effective file capabilities. A file without capabilities is false, not
// an error. Windows: always false.
Result<bool> HasTunCapabilities(std::string_view path);

// Linux: whether the file carries cap_net_admin as a permitted and effective
// file capability (what the network guard's helper needs). Windows: always
// false.
Result<bool> HasGuardCapability(std::string_view path);

// Linux: the root-owned folder that holds this user's capable copy of the
// engine (and of the guard's helper) when the program does not come from the
// package:
// /usr/local/lib/quarlotun/<uid>. Windows: "".
std::string ProtectedEngineFolder();

// Linux: asks once through polkit (pkexec, an argument vector, no shell
// between us and pkexec) for a root step that copies `source` into
// ProtectedEngineFolder(), checks that the copy's SHA-256 equals `pin`, and
// only then makes the copy root:<the user's group> 0750 with
// cap_net_admin,cap_net_raw+ep and moves it into place as "sing-box", with
// its pin "sing-box.sha256" beside it. The root step never acts on a path the
// user can write, so swapping `source` while the prompt is open only gives
// a copy that fails the pin. Returns the copy's path. Errors: "pkexec is not
// installed", the step's own failure. Windows: always an error.
Result<std::string> InstallProtectedEngine(std::string_view source, std::string_view pin);

// Linux: the same root step for the network guard's helper: copied into
// ProtectedEngineFolder() as "quarlotun-guard", checked against `pin` (the
// digest of `source` read before the prompt), then made root:<the user's
// group> 0750 with cap_net_admin+ep only. Returns the copy's path. Windows:
// always an error.
Result<std::string> InstallProtectedGuard(std::string_view source, std::string_view pin);

// Linux: the group that may run the file at `path` when this process may
// not (the file is executable for its group only and the process is not a
// member), else "". A membership added since the login does not count until
// the next login. Windows: always "".
std::string GroupNeededToRun(std::string_view path);

// The login name of this process's user; "" when unknown.
std::string CurrentUserName();

// Reads a raw "security.capability" attribute value (vfs_cap_data, revision
// 1, 2 or 3): true when both capabilities are permitted and the effective
// flag is set.
bool FileCapabilitiesGrantTun(std::string_view raw);
// The same for cap_net_admin alone.
bool FileCapabilitiesGrantGuard(std::string_view raw);

// The arguments after the program name, in UTF-8. Windows reads them from
// the UTF-16 command line, since argv is in the ANSI code page there.
std::vector<std::string> ProcessArguments(int argc, char** argv);

}  // namespace quarlo::platform
