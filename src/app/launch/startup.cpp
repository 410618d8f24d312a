/*
 * Decides at process start whether the program may go on, and with which tunnel engine and guard
 * helper. SetProcessArgs stores the arguments once, and the switch helpers read them.
 * ensureElevatedForTUN lets development runs and already elevated processes through at once. Under
 * the elevated-process model it relaunches with --elevated. Otherwise it tries to give the engine
 * and the guard helper their capabilities through protected copies, then installs a start check
 * that reports missing capabilities at connect time. Every outside effect goes through
 * ElevationDeps, which DefaultElevationDeps wires to the platform.
 */
#include "app/launch/startup.h"

#include <array>

#include "base/log.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/network_guard.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "vpn/singbox/binary.h"

namespace quarlo::app {

// Main checks for this with Is and exits with status 0 without logging it as a failure.
const Error errRelaunchRequested("relaunch requested");

namespace {

// A function-local static, so the store exists before its first use whatever the static
// initialisation order across files.
std::vector<std::string>& ArgsStore() {
  static std::vector<std::string> args;
  return args;
}

// Matched as prefixes of the trimmed, lowercased argument, so "-DevServer" and "-devserver=x" both
// count; "-loglevel" has no environment counterpart below.
constexpr std::array<std::string_view, 4> kDevSwitchPrefixes = {"-devserver", "-frontenddevserverurl",
                                                                 "-assetdir", "-loglevel"};
// The environment counterparts of the first three switches; a non-blank value of any of them marks
// a development run.
constexpr std::array<std::string_view, 3> kDevEnvVars = {"devserver", "frontenddevserverurl", "assetdir"};

}  // namespace

// Replaces the whole store, moving the vector in rather than copying it.
void SetProcessArgs(std::vector<std::string> args) { ArgsStore() = std::move(args); }
const std::vector<std::string>& ProcessArgs() { return ArgsStore(); }

// Surrounding whitespace and ASCII case are ignored: " --QUIT " matches "--quit", but "--quit=1"
// does not.
bool hasArg(const std::vector<std::string>& args, std::string_view name) {
  for (const auto& a : args) {
    if (EqualFoldASCII(TrimSpace(a), name)) return true;
  }
  return false;
}
bool hasArg(std::string_view name) { return hasArg(ProcessArgs(), name); }

// Unlike hasArg this compares exactly, with no trimming or case folding, so " --autostart" does
// not count.
bool launchedByAutoStart(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == kAutoStartSwitch) return true;
  }
  return false;
}
bool launchedByAutoStart() { return launchedByAutoStart(ProcessArgs()); }

// getenv is passed in so callers can supply variables; it returns at the first hit, checking
// arguments before variables.
bool isDevRuntime(const std::vector<std::string>& args,
                  const std::function<std::string(std::string_view)>& getenv) {
  for (const auto& a : args) {
    std::string v = ToLowerASCII(TrimSpace(a));
    for (auto prefix : kDevSwitchPrefixes) {
      if (HasPrefix(v, prefix)) return true;
    }
  }
  for (auto name : kDevEnvVars) {
    if (!IsBlank(getenv(name))) return true;
  }
  return false;
}
bool isDevRuntime() {
  return isDevRuntime(ProcessArgs(), [](std::string_view name) { return platform::Getenv(name); });
}

bool isProcessElevated() { return platform::IsProcessElevated(); }

// Copies the current arguments at call time; the executable path is resolved only when
// relaunchAsAdministrator calls it.
RelaunchDeps DefaultRelaunchDeps() {
  RelaunchDeps d;
  d.executablePath = [] { return platform::ExecutablePath(); };
  d.args = ProcessArgs();
  d.shellExecute = [](std::string_view exe, std::string_view params) {
    return platform::ShellExecuteRunAs(exe, params);
  };
  return d;
}

// Example: arguments {"--headless"} become {"--headless", "--elevated"}, joined by JoinWindowsArgs
// and handed to the elevating launch. A path error is wrapped; a launch error is returned as is.
Error relaunchAsAdministrator(const RelaunchDeps& deps) {
  auto exe = deps.executablePath();
  if (!exe) return Wrap("resolve executable", exe.error());
  // Works on a copy, so deps.args stays unchanged.
  std::vector<std::string> args = deps.args;
  args.emplace_back(kElevatedSwitch);
  return deps.shellExecute(*exe, platform::JoinWindowsArgs(args));
}
Error relaunchAsAdministrator() { return relaunchAsAdministrator(DefaultRelaunchDeps()); }

// Each member forwards to the platform, the engine-binary helpers or the log; the lambdas hold no
// state of their own.
ElevationDeps DefaultElevationDeps() {
  ElevationDeps d;
  d.model = platform::TunPrivileges();
  d.isDevRuntime = [] { return isDevRuntime(); };
  d.isProcessElevated = [] { return isProcessElevated(); };
  d.hasArg = [](std::string_view name) { return hasArg(name); };
  d.relaunchAsAdministrator = [] { return relaunchAsAdministrator(); };
  d.resolveEngine = [] { return vpn::singbox::resolveBinaryPath(); };
  // Only the Pin field is passed on; a lookup failure becomes the error result.
  d.enginePin = [](std::string_view path) -> Result<std::string> {
    auto pin = vpn::singbox::resolveExpectedSHA256(path);
    if (!pin) return Fail(pin.error());
    return pin->Pin;
  };
  d.engineHasCapabilities = [](std::string_view path) { return platform::HasTunCapabilities(path); };
  d.fileDigest = [](std::string_view path) { return vpn::singbox::computeFileSHA256(path); };
  // An empty folder yields an empty path, which ProvideCapableEngine reads as no kept copy.
  d.protectedEnginePath = [] {
    std::string dir = platform::ProtectedEngineFolder();
    return dir.empty() ? dir : platform::JoinPath(dir, "sing-box");
  };
  d.installProtectedEngine = [](std::string_view source, std::string_view pin) {
    return platform::InstallProtectedEngine(source, pin);
  };
  // Points this process's engine-path environment variable at path.
  d.useEngine = [](std::string_view path) { return platform::Setenv(vpn::singbox::kBinaryEnv, path); };
  d.setEngineStartCheck = [](vpn::singbox::EngineStartCheck check) {
    vpn::singbox::SetEngineStartCheck(std::move(check));
  };
  d.guardHelper = []() -> std::string {
    // An explicit choice is the user's; only the helper beside the program
    // is given capabilities here.
    if (!TrimSpace(platform::Getenv(platform::kGuardHelperEnv)).empty()) return {};
    // Only a helper that exists beside the executable counts. Any failure yields an empty path,
    // which ProvideCapableGuard takes as nothing to do.
    auto exe = platform::ExecutablePath();
    if (!exe) return {};
    std::string path = platform::JoinPath(platform::DirName(*exe), platform::kGuardHelperName);
    return platform::FileExists(path) ? path : std::string();
  };
  d.guardHasCapability = [](std::string_view path) { return platform::HasGuardCapability(path); };
  // Empty folder, empty path: ProvideCapableGuard then skips the kept-copy check.
  d.protectedGuardPath = [] {
    std::string dir = platform::ProtectedEngineFolder();
    return dir.empty() ? dir : platform::JoinPath(dir, platform::kGuardHelperName);
  };
  d.installProtectedGuard = [](std::string_view source, std::string_view pin) {
    return platform::InstallProtectedGuard(source, pin);
  };
  d.useGuard = [](std::string_view path) { return platform::Setenv(platform::kGuardHelperEnv, path); };
  d.log = [](std::string_view line) { Log(std::string(line)); };
  return d;
}

// Development runs and elevated processes return before any prompt. The elevated-process model
// never reaches the capability steps, and the other model always returns no error.
Error ensureElevatedForTUN(const ElevationDeps& deps) {
  if (deps.isDevRuntime() || deps.isProcessElevated()) return {};

  if (deps.model == platform::TunPrivilegeModel::ElevatedProcess) {
    // A copy that was relaunched and is still not elevated must not relaunch
    // again, or a refused prompt would loop.
    if (deps.hasArg(kElevatedSwitch)) return Error("administrator privileges are required for TUN mode");
    // A failed launch is returned as the error; only a started copy yields errRelaunchRequested.
    if (Error err = deps.relaunchAsAdministrator()) return err;
    return errRelaunchRequested;
  }

  // Both failures are only logged. The engine's reason is kept in why so the start check below can
  // repeat it.
  Error why = ProvideCapableEngine(deps);
  if (why) deps.log("engine capabilities request failed: " + why.Text());
  if (Error guard = ProvideCapableGuard(deps)) deps.log("guard helper capability request failed: " + guard.Text());
  // The check captures why and the capability query by value, so it stays usable after deps is
  // gone. A query error counts as missing capabilities too.
  deps.setEngineStartCheck([why, hasCaps = deps.engineHasCapabilities](std::string_view path) -> Error {
    auto has = hasCaps(path);
    if (has && *has) return {};
    return Error(MissingCapabilitiesText(path, why));
  });
  return {};
}

// Example: path /opt/e with why "no pkexec" gives "... on the tunnel engine /opt/e (no pkexec):
// start ..."; with no why, the parenthesis is left out.
std::string MissingCapabilitiesText(std::string_view enginePath, const Error& why) {
  std::string text = "network capabilities are missing on the tunnel engine " + std::string(enginePath);
  if (why) text += " (" + why.Text() + ")";
  return text +
         ": start QuarloTun again and confirm the administrator prompt (it needs pkexec), "
         "or install the QuarloTun package";
}

Error ProvideCapableEngine(const ElevationDeps& deps) {
  // Without a usable engine there is nothing to ask for: the connect says
  // why (a missing file, a failed pin, or the group the package's engine
  // is for).
  auto engine = deps.resolveEngine();
  if (!engine) return {};
  auto has = deps.engineHasCapabilities(*engine);
  // A query error does not return here; it falls through to the copy path.
  if (has && *has) return {};

  // The root step is told the pin read now, before the prompt, so a file
  // swapped in meanwhile fails it.
  auto pin = deps.enginePin(*engine);
  if (!pin) return pin.error();
  // An empty pin could not be checked against any copy, so the process stops here.
  if (pin->empty()) return Error("the engine has no pin");

  // A copy made on an earlier start, still capable and still the pinned
  // engine, is used without asking again.
  if (std::string kept = deps.protectedEnginePath(); !kept.empty()) {
    auto keptCaps = deps.engineHasCapabilities(kept);
    // The digest is read only when the kept copy is capable; otherwise a placeholder failure makes
    // the comparison below false.
    auto keptDigest = keptCaps && *keptCaps ? deps.fileDigest(kept) : Result<std::string>(Fail("no copy"));
    // Example: a capable kept copy whose digest equals the pin means useEngine(kept) with no
    // prompt. Any mismatch or failure falls through to a fresh install.
    if (keptDigest && *keptDigest == *pin) return deps.useEngine(kept);
  }

  // The copy is queried again after the root step, so an install that returns without granting
  // capabilities still fails.
  auto copy = deps.installProtectedEngine(*engine, *pin);
  if (!copy) return copy.error();
  has = deps.engineHasCapabilities(*copy);
  if (!has) return has.error();
  if (!*has) return Error("capabilities were not applied to " + *copy);
  return deps.useEngine(*copy);
}

// Same shape as ProvideCapableEngine, except the pin is the helper's own digest, and an unset
// guardHelper member means nothing to do.
Error ProvideCapableGuard(const ElevationDeps& deps) {
  std::string helper = deps.guardHelper ? deps.guardHelper() : std::string();
  // Empty when the user chose a helper, none lies beside the program, or the executable path could
  // not be found.
  if (helper.empty()) return {};
  auto has = deps.guardHasCapability(helper);
  if (has && *has) return {};
  // Read before the prompt, so a file swapped in meanwhile fails the check.
  auto pin = deps.fileDigest(helper);
  if (!pin) return pin.error();

  if (std::string kept = deps.protectedGuardPath(); !kept.empty()) {
    auto keptCap = deps.guardHasCapability(kept);
    auto keptDigest = keptCap && *keptCap ? deps.fileDigest(kept) : Result<std::string>(Fail("no copy"));
    if (keptDigest && *keptDigest == *pin) return deps.useGuard(kept);
  }

  auto copy = deps.installProtectedGuard(helper, *pin);
  if (!copy) return copy.error();
  has = deps.guardHasCapability(*copy);
  if (!has) return has.error();
  if (!*has) return Error("capabilities were not applied to " + *copy);
  return deps.useGuard(*copy);
}

// Production entry that uses the default wiring.
Error ensureElevatedForTUN() { return ensureElevatedForTUN(DefaultElevationDeps()); }

}  // namespace quarlo::app
