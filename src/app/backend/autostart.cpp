/*
 * Keeps the system autostart entry and the two related settings in step. ExpectedAutoStartCommand
 * builds the command the entry must hold from the absolute executable path, and every check
 * compares the entry against it exactly. At start-up, syncAutoStartSettingsFromRegistry switches
 * the settings on when the entry matches. SetStartVpnWithSystem writes the settings first and only
 * then changes the entry.
 */
#include "app/backend/autostart.h"

#include <filesystem>
#include <system_error>

#include "platform/paths.h"

namespace quarlo::app {
namespace {

// An explicit configDir is kept. Only an empty one takes the settings store's folder.
platform::AutoStartOptions EntryOptions(const AutoStartOptions& opts) {
  platform::AutoStartOptions entry = opts.entry;
  if (entry.configDir.empty()) entry.configDir = opts.store.configDir;
  return entry;
}

}  // namespace

AutoStartOptions::AutoStartOptions(const settings::StoreOptions& s) : store(s) {}

// A test hook can supply the executable path. Otherwise the running executable's path is used,
// made absolute, and a failure names the path in the error.
Result<std::string> ExpectedAutoStartCommand(const AutoStartOptions& opts) {
  auto exe = opts.executablePath ? opts.executablePath() : platform::ExecutablePath();
  if (!exe) return Fail(exe.error());
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(platform::PathFromUTF8(*exe), ec);
  if (ec) return Fail("absolute path of " + *exe + ": " + ec.message());
  return platform::AutoStartCommand(platform::PathToUTF8(abs), kAutoStartSwitch);
}

// Switching off removes the entry without reading it. Switching on writes the entry only when
// reading it fails or its text differs.
Error syncAutoStartSetting(bool enabled, const AutoStartOptions& opts) {
  auto want = ExpectedAutoStartCommand(opts);
  if (!want) return want.error();
  platform::AutoStartOptions entry = EntryOptions(opts);
  if (!enabled) return platform::RemoveAutoStart(entry);
  // Absent, not a string, or any other text (another path, another letter
  // case): rewrite. Equal: leave it alone.
  auto have = platform::ReadAutoStart(entry);
  if (have && *have == *want) return {};
  return platform::WriteAutoStart(*want, entry);
}

bool isAutoStartEnabledInWindows(const AutoStartOptions& opts) {
  auto want = ExpectedAutoStartCommand(opts);
  if (!want) return false;
  auto have = platform::ReadAutoStart(EntryOptions(opts));
  // An empty entry never counts as enabled, even if the expected command were empty.
  return have && !have->empty() && *have == *want;
}

// Returning false when StartWithWindows is already on avoids a write, and AutoConnectOnLaunch is
// then left as the user set it.
void syncAutoStartSettingsFromRegistry(const AutoStartOptions& opts) {
  if (!isAutoStartEnabledInWindows(opts)) return;
  // Not saved means asked again at the next start; nothing else depends on it.
  (void)settings::Update(
      [](settings::Settings& s) {
        if (s.App.StartWithWindows) return false;
        s.App.StartWithWindows = true;
        s.Connection.AutoConnectOnLaunch = true;
        return true;
      },
      opts.store);
}

bool GetStartVpnWithSystem(const AutoStartOptions& opts) {
  settings::Settings s = settings::LoadOrDefault(opts.store);
  return isAutoStartEnabledInWindows(opts) && s.Connection.AutoConnectOnLaunch;
}

// If the settings cannot be saved, the entry is left untouched.
Error SetStartVpnWithSystem(const AutoStartOptions& opts, bool enabled) {
  // The entry follows only settings that were stored.
  Error err = settings::Update(
      [enabled](settings::Settings& s) {
        s.App.StartWithWindows = enabled;
        s.Connection.AutoConnectOnLaunch = enabled;
        return true;
      },
      opts.store);
  if (err) return err;
  return syncAutoStartSetting(enabled, opts);
}

}  // namespace quarlo::app
