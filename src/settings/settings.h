// The user's preferences in "settings.json" in the program's folder. The store
// keeps no state: every call reads or writes the file. A file that is missing,
// unreadable, of another version or invalid is ignored as a whole and the
// defaults stand in for it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/duration.h"
#include "base/error.h"
#include "platform/data_protection.h"

namespace quarlo::settings {

// A string with a type of its own, so a mode cannot be passed as a language.
template <class Tag>
class StringType {
 public:
  StringType() = default;
  explicit StringType(std::string value) : value_(std::move(value)) {}
  explicit StringType(const char* value) : value_(value) {}
  const std::string& str() const { return value_; }
  bool empty() const { return value_.empty(); }
  friend bool operator==(const StringType&, const StringType&) = default;

 private:
  std::string value_;
};

using ConnectionMode = StringType<struct ConnectionModeTag>;
using TrafficMode = StringType<struct TrafficModeTag>;
using Language = StringType<struct LanguageTag>;

inline const ConnectionMode ConnectionModeAuto{"auto"};
inline const ConnectionMode ConnectionModeVLESSRealityOnly{"vless_reality_only"};
inline const TrafficMode TrafficModeFull{"full"};
inline const Language LanguageEN{"en"};
inline const Language LanguageRU{"ru"};

// Members start out zero, as a file that lacks a key leaves them; Default()
// is the record a new user gets.
struct ConnectionSettings {
  bool AutoConnectOnLaunch = false;
  bool AutoReconnect = false;
  int ReconnectIntervalSecs = 0;
  ConnectionMode Mode;
  settings::TrafficMode TrafficMode;
  // Turns off the checks, while connected, that traffic still passes through
  // the tunnel. Stored as "off" so that a file without the key (every file
  // written before the checks existed) leaves them on.
  bool DisableLivenessChecks = false;
  // Turns off the block of all traffic outside the tunnel while the user
  // wants to be connected and the tunnel is down ("Блокировать трафик при
  // обрыве VPN"). Stored as "off" so that a file without the key leaves the
  // block on.
  bool DisableTrafficBlocking = false;
  friend bool operator==(const ConnectionSettings&, const ConnectionSettings&) = default;
};

struct PrivacySettings {
  bool RememberDevice = false;
  friend bool operator==(const PrivacySettings&, const PrivacySettings&) = default;
};

struct AppSettings {
  bool StartWithWindows = false;
  settings::Language Language;
  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

struct Settings {
  int Version = 0;
  ConnectionSettings Connection;
  PrivacySettings Privacy;
  AppSettings App;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// Where the store works. The defaults are the real ones; tests point
// configDir at a temporary folder and replace the waits and removals.
struct StoreOptions {
  // The user's configuration folder; empty means the OS's (%APPDATA%,
  // $XDG_CONFIG_HOME or ~/.config).
  std::string configDir;
  // How the activation payload is protected. An empty keyDir means the
  // program's folder; the description is always "QuarloVPN Activation".
  platform::DataProtectionOptions protection;
  // Removes a folder with everything in it; a missing folder is success.
  // Empty: the file system's recursive removal.
  std::function<Error(const std::string& dir)> removeAll;
  // Waits between removal attempts. Empty: a real sleep.
  std::function<void(Duration)> sleep;
};

// The program's folder "QuarloTun" under the configuration folder.
Result<std::string> AppDir(const StoreOptions& opts = {});
// The engine's runtime folder: "runtime" inside the program's folder.
Result<std::string> RuntimeDir(const StoreOptions& opts = {});
Result<std::string> ConfigFilePath(const StoreOptions& opts = {});

Settings Default();

// On every failure the defaults come back together with the error.
std::pair<Settings, Error> Load(const StoreOptions& opts = {});
Settings LoadOrDefault(const StoreOptions& opts = {});
// Validates and writes atomically; a refused or failed save leaves the file
// as it was.
Error Save(const Settings& s, const StoreOptions& opts = {});
// Load-modify-save as one step: `change` edits the stored record (the defaults
// when there is none or it is unusable) and the result is saved, all under the
// store's lock, so that two changes at once never undo each other. A `change`
// that returns false saves nothing.
Error Update(const std::function<bool(Settings&)>& change, const StoreOptions& opts = {});
// Deletes the file, its temporary sibling and the runtime folder; returns the
// defaults in every case.
std::pair<Settings, Error> Clear(const StoreOptions& opts = {});

// The first rule `s` breaks, or no error.
Error validate(const Settings& s);
TrafficMode normalizeTrafficMode(const TrafficMode& mode);
bool isValidConnectionMode(const ConnectionMode& mode);
bool isValidTrafficMode(const TrafficMode& mode);
bool isValidLanguage(const Language& lang);
bool isValidReconnectInterval(int secs);

// Removes the runtime folder: 20 attempts 150 ms apart, and a file the engine
// still holds at the end counts as done (the leftovers stay).
Error clearRuntimeArtifacts(const StoreOptions& opts = {});

// Marks an error as a sharing, locking or access failure whatever the
// system's wording; isFileBusyError recognises it through any wrapping.
extern const Error ErrFileBusy;
bool isFileBusyError(const Error& err);

}  // namespace quarlo::settings
