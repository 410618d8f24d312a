// The rights a TUN device needs, per OS. Windows runs the whole program
// elevated and relaunches itself through the elevation prompt. Linux keeps the
// program unprivileged (a root GUI loses the user's session bus, keyring and
// tray) and instead gives the engine binary the two file capabilities it needs,
// asked for once through polkit.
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

// Linux: runs `pkexec setcap cap_net_admin,cap_net_raw+ep <path>` (absolute
// paths, an argument vector, no shell) and waits for the user's answer.
// Windows: always an error.
Error GrantTunCapabilities(std::string_view path);

// Reads a raw "security.capability" attribute value (vfs_cap_data, revision
// 1, 2 or 3): true when both capabilities are permitted and the effective
// flag is set.
bool FileCapabilitiesGrantTun(std::string_view raw);

// The arguments after the program name, in UTF-8. Windows reads them from
// the UTF-16 command line, since argv is in the ANSI code page there.
std::vector<std::string> ProcessArguments(int argc, char** argv);

}  // namespace quarlo::platform
