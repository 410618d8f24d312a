/*
 * Makes launch-time decisions. It keeps the process arguments in one static store that
 * SetProcessArgs fills before the argument-reading helpers are used, and it tells dev launches and
 * auto-start launches apart. ensureElevatedForTUN secures TUN privileges. Under the
 * elevated-process model it relaunches with the elevated switch and returns errRelaunchRequested.
 * Otherwise it checks the engine binary for capabilities and grants them. Each decision takes a
 * deps struct of functions, whose default wires in the real platform calls, so the logic can run
 * against substitutes.
 */
#include "app/startup.h"

#include <array>

#include "base/text.h"
#include "platform/paths.h"
#include "vpn/singbox/binary.h"

namespace quarlo::app {

// Returned after the elevated copy was started, so a caller can tell it apart from a real failure.
const Error errRelaunchRequested("relaunch requested");

namespace {

// Built on first use, so it exists before any reader touches it; it stays empty until
// SetProcessArgs runs.
std::vector<std::string>& argsStore() {
  static std::vector<std::string> args;
  return args;
}

// Matched as lower-cased prefixes, so "-AssetDir=x" and "-LOGLEVEL" both count.
constexpr std::array<std::string_view, 4> kDevSwitchPrefixes = {"-devserver", "-frontenddevserverurl",
                                                                 "-assetdir", "-loglevel"};
// Any of these set to a non-blank value marks a dev runtime.
constexpr std::array<std::string_view, 3> kDevEnvVars = {"devserver", "frontenddevserverurl", "assetdir"};

}  // namespace

void SetProcessArgs(std::vector<std::string> args) { argsStore() = std::move(args); }
const std::vector<std::string>& ProcessArgs() { return argsStore(); }

// Case-insensitive and ignores surrounding space, but the whole argument must match: "-x=1" does
// not match "-x".
bool hasArg(const std::vector<std::string>& args, std::string_view name) {
  for (const auto& a : args) {
    if (EqualFoldASCII(TrimSpace(a), name)) return true;
  }
  return false;
}
bool hasArg(std::string_view name) { return hasArg(ProcessArgs(), name); }

// An exact, case-sensitive match, unlike hasArg.
bool launchedByAutoStart(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == kAutoStartSwitch) return true;
  }
  return false;
}
bool launchedByAutoStart() { return launchedByAutoStart(ProcessArgs()); }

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

std::string buildWindowsCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += '"';
    // The parser keeps backslashes literally unless a run of them ends in a
    // double quote; only such runs (and the one before our closing quote)
    // are doubled.
    size_t backslashes = 0;
    for (char c : args[i]) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        out.append(2 * backslashes + 1, '\\');
      } else {
        out.append(backslashes, '\\');
      }
      backslashes = 0;
      out += c;
    }
    out.append(2 * backslashes, '\\');
    out += '"';
  }
  return out;
}

bool isProcessElevated() { return platform::IsProcessElevated(); }

// Copies the arguments when it is called, so SetProcessArgs must already have run.
RelaunchDeps defaultRelaunchDeps() {
  RelaunchDeps d;
  d.executablePath = [] { return platform::ExecutablePath(); };
  d.args = ProcessArgs();
  d.shellExecute = [](std::string_view exe, std::string_view params) {
    return platform::ShellExecuteRunAs(exe, params);
  };
  return d;
}

// Works on a copy, so deps.args is left untouched. An executable-path failure is wrapped;
// shellExecute's error is returned as it is.
Error relaunchAsAdministrator(const RelaunchDeps& deps) {
  auto exe = deps.executablePath();
  if (!exe) return wrap("resolve executable", exe.error());
  std::vector<std::string> args = deps.args;
  args.emplace_back(kElevatedSwitch);
  return deps.shellExecute(*exe, buildWindowsCommandLine(args));
}
Error relaunchAsAdministrator() { return relaunchAsAdministrator(defaultRelaunchDeps()); }

ElevationDeps defaultElevationDeps() {
  ElevationDeps d;
  d.model = platform::TunPrivileges();
  d.isDevRuntime = [] { return isDevRuntime(); };
  d.isProcessElevated = [] { return isProcessElevated(); };
  d.hasArg = [](std::string_view name) { return hasArg(name); };
  d.relaunchAsAdministrator = [] { return relaunchAsAdministrator(); };
  d.resolveEngine = [] { return vpn::singbox::resolveBinaryPath(); };
  d.engineHasCapabilities = [](std::string_view path) { return platform::HasTunCapabilities(path); };
  d.grantEngineCapabilities = [](std::string_view path) { return platform::GrantTunCapabilities(path); };
  return d;
}

// Dev runtimes and processes that are already elevated skip every check.
Error ensureElevatedForTUN(const ElevationDeps& deps) {
  if (deps.isDevRuntime() || deps.isProcessElevated()) return {};

  if (deps.model == platform::TunPrivilegeModel::ElevatedProcess) {
    // A copy that was relaunched and is still not elevated must not relaunch
    // again, or a refused prompt would loop.
    if (deps.hasArg(kElevatedSwitch)) return Error("administrator privileges are required for TUN mode");
    // A failed launch returns its own error, not errRelaunchRequested.
    if (Error err = deps.relaunchAsAdministrator()) return err;
    return errRelaunchRequested;
  }

  // The engine is granted its capabilities only after it passed its pin:
  // setcap must never bless a binary we would refuse to run. Without a
  // usable engine the program starts anyway and a connect reports why.
  auto engine = deps.resolveEngine();
  // A missing or unresolvable engine is not an error here.
  if (!engine) return {};
  auto has = deps.engineHasCapabilities(*engine);
  // A failed first query falls through to granting instead of returning.
  if (has && *has) return {};
  if (Error err = deps.grantEngineCapabilities(*engine)) return wrap("engine capabilities request failed", err);
  // Reads the capabilities again instead of trusting the grant, so a query error and capabilities
  // that are still missing produce different messages.
  has = deps.engineHasCapabilities(*engine);
  if (!has) return wrap("engine capabilities request failed", has.error());
  if (!*has) return Error("engine capabilities were not applied to " + *engine);
  return {};
}
Error ensureElevatedForTUN() { return ensureElevatedForTUN(defaultElevationDeps()); }

}  // namespace quarlo::app
