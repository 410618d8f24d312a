/*
 * Stores the user's preferences as indented JSON in one file under the program's configuration
 * folder, and clears that file together with the engine's runtime folder. Load reads, decodes,
 * checks the version, forces the traffic mode and validates; any failure yields Default() with the
 * error. Save and Update run SaveLocked under one process-wide mutex, so a load-modify-save never
 * interleaves with another save. Clear holds that mutex only while deleting the file and its
 * ".tmp" sibling, and removes the runtime folder, with retries, after releasing it.
 */
#include "settings/settings.h"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "settings/json_io.h"

namespace quarlo::settings {

// Sentinel cause: RemoveTree wraps busy and access failures in it, and isFileBusyError finds it
// with Is.
const Error ErrFileBusy("file is busy");

namespace {

constexpr std::string_view kAppFolder = "QuarloTun";
constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::string_view kRuntimeFolder = "runtime";

// Up to 20 removals with a 150 ms wait after each failure, so a folder that stays busy costs about
// 3 s of waiting.
constexpr int kClearAttempts = 20;
constexpr Duration kClearRetryDelay = 150ms;

// Held by every save and by each load-modify-save, so that two changes made
// at once never write back a record the other has already replaced.
std::mutex& StoreLock() {
  // A function-local static, created on first use and shared by Save, Update and Clear; it orders
  // calls within this process only.
  static std::mutex mu;
  return mu;
}

Result<std::string> BaseConfigDir(const StoreOptions& opts) {
  if (!opts.configDir.empty()) return opts.configDir;
  return platform::UserConfigDir();
}

// Fills a zero-initialised record section by section; the first read error stops decoding, and the
// caller discards the whole file.
Result<Settings> DecodeSettings(std::string_view text) {
  auto parsed = ParseJSONText(text);
  if (!parsed) return Fail(parsed.error());
  const nlohmann::json& root = *parsed;
  Settings s;
  if (Error err = ExpectObject(root, "settings")) return Fail(err);
  // A file without "version" leaves 0 here, which Load rejects as a version mismatch.
  if (Error err = ReadInt(root, "", "version", s.Version)) return Fail(err);

  const auto& conn = Member(root, "connection");
  // Read into plain strings and wrapped afterwards; a missing "mode" stays empty, which validate
  // later rejects, so such a file falls back to the defaults.
  std::string mode, traffic;
  Error err = ExpectObject(conn, "connection");
  if (!err) err = ReadBool(conn, "connection", "auto_connect_on_launch", s.Connection.AutoConnectOnLaunch);
  if (!err) err = ReadBool(conn, "connection", "auto_reconnect", s.Connection.AutoReconnect);
  if (!err) err = ReadInt(conn, "connection", "reconnect_interval_secs", s.Connection.ReconnectIntervalSecs);
  if (!err) err = ReadString(conn, "connection", "mode", mode);
  if (!err) err = ReadString(conn, "connection", "traffic_mode", traffic);
  if (!err) err = ReadBool(conn, "connection", "disable_liveness_checks", s.Connection.DisableLivenessChecks);
  if (!err) err = ReadBool(conn, "connection", "disable_traffic_blocking", s.Connection.DisableTrafficBlocking);
  if (err) return Fail(err);
  s.Connection.Mode = ConnectionMode(std::move(mode));
  s.Connection.TrafficMode = TrafficMode(std::move(traffic));

  const auto& privacy = Member(root, "privacy");
  err = ExpectObject(privacy, "privacy");
  if (!err) err = ReadBool(privacy, "privacy", "remember_device", s.Privacy.RememberDevice);
  if (err) return Fail(err);

  const auto& app = Member(root, "app");
  std::string language;
  err = ExpectObject(app, "app");
  if (!err) err = ReadBool(app, "app", "start_with_windows", s.App.StartWithWindows);
  if (!err) err = ReadString(app, "app", "language", language);
  if (err) return Fail(err);
  // An absent "language" gives an empty Language, which fails isValidLanguage when Load validates.
  s.App.Language = Language(std::move(language));
  return s;
}

std::string EncodeSettings(const Settings& s) {
  // ordered_json keeps insertion order, so the file lists keys exactly in the order they are
  // assigned below.
  nlohmann::ordered_json conn = nlohmann::ordered_json::object();
  conn["auto_connect_on_launch"] = s.Connection.AutoConnectOnLaunch;
  conn["auto_reconnect"] = s.Connection.AutoReconnect;
  conn["reconnect_interval_secs"] = s.Connection.ReconnectIntervalSecs;
  conn["mode"] = s.Connection.Mode.str();
  conn["traffic_mode"] = s.Connection.TrafficMode.str();
  conn["disable_liveness_checks"] = s.Connection.DisableLivenessChecks;
  conn["disable_traffic_blocking"] = s.Connection.DisableTrafficBlocking;

  nlohmann::ordered_json privacy = nlohmann::ordered_json::object();
  privacy["remember_device"] = s.Privacy.RememberDevice;

  nlohmann::ordered_json app = nlohmann::ordered_json::object();
  app["start_with_windows"] = s.App.StartWithWindows;
  app["language"] = s.App.Language.str();

  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root["version"] = s.Version;
  root["connection"] = std::move(conn);
  root["privacy"] = std::move(privacy);
  root["app"] = std::move(app);
  return EncodeIndented(root);
}

// The file system's recursive removal. Sharing, locking and access failures
// are marked with ErrFileBusy by their error code, because the system's text
// for them depends on the OS and its display language.
Error RemoveTree(const std::string& dir) {
  // The error_code overload reports failures instead of throwing; a folder that does not exist
  // removes nothing and counts as success.
  std::error_code ec;
  std::filesystem::remove_all(platform::PathFromUTF8(dir), ec);
  if (!ec) return Error();
  std::string text = "remove " + dir + ": " + ec.message();
  // Busy file, busy executable and permission denied are matched by error condition, so the check
  // does not depend on the message's language.
  if (ec == std::errc::device_or_resource_busy || ec == std::errc::text_file_busy ||
      ec == std::errc::permission_denied) {
    return Error::Wrapped(std::move(text), ErrFileBusy);
  }
  return Error(std::move(text));
}

}  // namespace

Result<std::string> AppDir(const StoreOptions& opts) {
  auto base = BaseConfigDir(opts);
  if (!base) return base;
  return platform::JoinPath(*base, kAppFolder);
}

Result<std::string> RuntimeDir(const StoreOptions& opts) {
  auto app = AppDir(opts);
  if (!app) return app;
  return platform::JoinPath(*app, kRuntimeFolder);
}

Result<std::string> ConfigFilePath(const StoreOptions& opts) {
  auto app = AppDir(opts);
  if (!app) return app;
  return platform::JoinPath(*app, kSettingsFile);
}

Settings Default() {
  Settings s;
  s.Version = 1;
  s.Connection.AutoConnectOnLaunch = false;
  s.Connection.AutoReconnect = false;
  s.Connection.ReconnectIntervalSecs = 10;
  s.Connection.Mode = ConnectionModeAuto;
  s.Connection.TrafficMode = TrafficModeFull;
  s.Connection.DisableLivenessChecks = false;
  s.Connection.DisableTrafficBlocking = false;
  s.Privacy.RememberDevice = true;
  s.App.StartWithWindows = false;
  s.App.Language = LanguageRU;
  return s;
}

// Each step's failure returns the defaults with that step's error; the traffic mode is replaced
// before validation, so a stored "split" becomes "full" and passes.
std::pair<Settings, Error> Load(const StoreOptions& opts) {
  auto path = ConfigFilePath(opts);
  if (!path) return {Default(), path.error()};
  auto data = platform::ReadFile(*path);
  if (!data) return {Default(), data.error()};
  auto s = DecodeSettings(*data);
  if (!s) return {Default(), s.error()};
  if (s->Version != 1) return {Default(), Error("settings version mismatch")};
  s->Connection.TrafficMode = normalizeTrafficMode(s->Connection.TrafficMode);
  if (Error err = validate(*s)) return {Default(), err};
  return {std::move(*s), Error()};
}

// The error is dropped; Load already supplies the defaults on any failure.
Settings LoadOrDefault(const StoreOptions& opts) {
  auto [s, err] = Load(opts);
  if (err) return Default();
  return s;
}

namespace {

// Caller must hold StoreLock. Works on a copy, forcing version 1 and the traffic mode, and
// validates before any file system access, so a refused record leaves the stored file untouched;
// the folder is created owner-only before the write.
Error SaveLocked(const Settings& in, const StoreOptions& opts) {
  Settings s = in;
  s.Version = 1;
  s.Connection.TrafficMode = normalizeTrafficMode(s.Connection.TrafficMode);
  if (Error err = validate(s)) return err;
  auto path = ConfigFilePath(opts);
  if (!path) return path.error();
  if (Error err = platform::MkdirAllOwnerOnly(platform::DirName(*path))) return err;
  return platform::WriteFileAtomic(*path, EncodeSettings(s));
}

}  // namespace

Error Save(const Settings& s, const StoreOptions& opts) {
  std::lock_guard lock(StoreLock());
  return SaveLocked(s, opts);
}

Error Update(const std::function<bool(Settings&)>& change, const StoreOptions& opts) {
  std::lock_guard lock(StoreLock());
  // A missing or unusable file gives the defaults to edit, and a successful save then replaces
  // that file.
  Settings s = LoadOrDefault(opts);
  // A declined change writes nothing and reports success.
  if (!change(s)) return Error();
  return SaveLocked(s, opts);
}

std::pair<Settings, Error> Clear(const StoreOptions& opts) {
  auto path = ConfigFilePath(opts);
  if (!path) return {Default(), path.error()};
  {
    std::lock_guard lock(StoreLock());
    // A failed removal stops here, leaving the temporary file and the runtime folder in place.
    if (Error err = platform::RemoveFile(*path)) return {Default(), err};
    if (Error err = platform::RemoveFile(*path + ".tmp")) return {Default(), err};
  }
  // Runs outside the lock, so up to about 3 s of retries never blocks a Save or Update; its result
  // is the only error Clear returns once the files are gone.
  return {Default(), clearRuntimeArtifacts(opts)};
}

Error validate(const Settings& s) {
  // Rules are checked in this order and the first broken one is reported; Version and the booleans
  // are not checked here.
  if (!isValidReconnectInterval(s.Connection.ReconnectIntervalSecs)) return Error("invalid reconnect interval");
  if (!isValidConnectionMode(s.Connection.Mode)) return Error("invalid connection mode");
  if (!isValidTrafficMode(s.Connection.TrafficMode)) return Error("invalid traffic mode");
  if (!isValidLanguage(s.App.Language)) return Error("invalid app language");
  return Error();
}

// "full" is the only traffic mode there is; anything stored is read as it.
TrafficMode normalizeTrafficMode(const TrafficMode&) { return TrafficModeFull; }

bool isValidConnectionMode(const ConnectionMode& mode) {
  return mode == ConnectionModeAuto || mode == ConnectionModeVLESSRealityOnly;
}

bool isValidTrafficMode(const TrafficMode& mode) { return mode == TrafficModeFull; }

bool isValidLanguage(const Language& lang) { return lang == LanguageEN || lang == LanguageRU; }

bool isValidReconnectInterval(int secs) { return secs == 5 || secs == 10 || secs == 30; }

Error clearRuntimeArtifacts(const StoreOptions& opts) {
  auto dir = RuntimeDir(opts);
  if (!dir) return dir.error();
  // An empty std::function in the options falls back to the real removal or sleep.
  const auto& removeAll = opts.removeAll ? opts.removeAll : std::function<Error(const std::string&)>(RemoveTree);
  const auto& sleep = opts.sleep ? opts.sleep : std::function<void(Duration)>([](Duration d) {
    std::this_thread::sleep_for(d);
  });
  Error last;
  // Success returns at once; each failure, the last included, is followed by one wait. A folder
  // freed on the third attempt costs two waits, 300 ms.
  for (int attempt = 0; attempt < kClearAttempts; ++attempt) {
    last = removeAll(*dir);
    if (!last) return Error();
    sleep(kClearRetryDelay);
  }
  // The engine may still hold a file for a moment after it exits; the
  // leftovers are harmless and the next start overwrites them.
  if (isFileBusyError(last)) return Error();
  return last;
}

bool isFileBusyError(const Error& err) {
  if (!err) return false;
  if (Is(err, ErrFileBusy)) return true;
  // Errors not marked with ErrFileBusy, such as those from an injected removeAll, are recognised
  // only by these English phrases, matched case-insensitively.
  std::string text = ToLowerASCII(err.Text());
  for (std::string_view phrase : {"being used by another process", "used by another process", "access is denied"}) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

}  // namespace quarlo::settings
