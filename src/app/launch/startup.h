// Process start: the command-line switches, the development-run markers, and
// making sure the process may create a TUN device before anything else runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/backend/autostart.h"
#include "base/error.h"
#include "platform/elevation.h"
#include "vpn/singbox/binary.h"

namespace quarlo::app {

inline constexpr std::string_view kElevatedSwitch = "--elevated";
// Serve the loopback front end even where a window could open.
inline constexpr std::string_view kHeadlessSwitch = "--headless";
// Print "QuarloTun <version>" and end.
inline constexpr std::string_view kVersionSwitch = "--version";
// Ask the running copy to quit, wait until it has, and end (an installer
// does this before it replaces the program's files).
inline constexpr std::string_view kQuitSwitch = "--quit";

// "relaunch requested": an elevated copy was started and this one ends quietly.
extern const Error errRelaunchRequested;

// The arguments after the program name. main sets them once, before any
// other thread starts; everything else only reads them.
void SetProcessArgs(std::vector<std::string> args);
const std::vector<std::string>& ProcessArgs();

// Some argument, trimmed, equals `name` ignoring case.
bool hasArg(std::string_view name);
bool hasArg(const std::vector<std::string>& args, std::string_view name);
// Some argument equals "--autostart" exactly.
bool launchedByAutoStart();
bool launchedByAutoStart(const std::vector<std::string>& args);
// An argument starting with a development tool's switch, or one of the
// tools' environment variables set.
bool isDevRuntime();
bool isDevRuntime(const std::vector<std::string>& args,
                  const std::function<std::string(std::string_view)>& getenv);

bool isProcessElevated();

struct RelaunchDeps {
  std::function<Result<std::string>()> executablePath;
  std::vector<std::string> args;  // the current arguments after the program name
  std::function<Error(std::string_view executable, std::string_view parameters)> shellExecute;
};
RelaunchDeps DefaultRelaunchDeps();
// Starts an elevated copy with the same arguments plus "--elevated".
Error relaunchAsAdministrator();
Error relaunchAsAdministrator(const RelaunchDeps& deps);

// Everything ensureElevatedForTUN looks at, so its decisions can be tested
// without the operating system.
struct ElevationDeps {
  platform::TunPrivilegeModel model = platform::TunPrivilegeModel::ElevatedProcess;
  std::function<bool()> isDevRuntime;
  std::function<bool()> isProcessElevated;
  std::function<bool(std::string_view)> hasArg;
  std::function<Error()> relaunchAsAdministrator;
  // Linux. The engine that passed its pin, or an error when there is none.
  std::function<Result<std::string>()> resolveEngine;
  // The pin that engine passed (read from outside, never from the file).
  std::function<Result<std::string>(std::string_view path)> enginePin;
  std::function<Result<bool>(std::string_view)> engineHasCapabilities;
  std::function<Result<std::string>(std::string_view path)> fileDigest;
  // The capable copy kept for this user from an earlier start ("" for none).
  std::function<std::string()> protectedEnginePath;
  // The root step: copy, check against the pin, then make the copy capable.
  std::function<Result<std::string>(std::string_view source, std::string_view pin)> installProtectedEngine;
  // Makes every later engine start use `path`.
  std::function<Error(std::string_view path)> useEngine;
  std::function<void(vpn::singbox::EngineStartCheck)> setEngineStartCheck;
  // Linux, the network guard's helper. The one beside the program ("" when
  // there is none), whether a file carries cap_net_admin, the capable copy
  // kept from an earlier start, the root step for it, and making every later
  // raise use a path.
  std::function<std::string()> guardHelper;
  std::function<Result<bool>(std::string_view)> guardHasCapability;
  std::function<std::string()> protectedGuardPath;
  std::function<Result<std::string>(std::string_view source, std::string_view pin)> installProtectedGuard;
  std::function<Error(std::string_view path)> useGuard;
  std::function<void(std::string_view)> log;
};
ElevationDeps DefaultElevationDeps();

// No error when the process may go on; errRelaunchRequested when an elevated
// copy was started; any other error when elevation failed.
//
// Linux never stops the program here. The engine in use must carry its
// capabilities: the package's does; from a source build the pinned engine is
// copied once through polkit into a root-owned folder and that copy is used.
// When that cannot happen the reason is logged, and every connect fails with
// a text saying how to grant the rights (or, for the package's engine, which
// group to join).
Error ensureElevatedForTUN();
Error ensureElevatedForTUN(const ElevationDeps& deps);

// Linux: makes sure the engine that will run carries its capabilities;
// the error says why it could not (a refused prompt, no pkexec, ...).
Error ProvideCapableEngine(const ElevationDeps& deps);
// Linux: the same for the network guard's helper, from a source build: its
// digest is read before the prompt, the root step copies it into the
// root-owned folder and checks the copy against it, and only then gives the
// copy cap_net_admin. The package's helper carries it already. Without a
// capable helper the program still starts; the connect then says that
// reconnects are not protected, and why.
Error ProvideCapableGuard(const ElevationDeps& deps);
// The connect error for an engine without its capabilities, with the reason
// the start-up could not give them (when there was one).
std::string MissingCapabilitiesText(std::string_view enginePath, const Error& why);

}  // namespace quarlo::app
