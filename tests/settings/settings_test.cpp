/*
 * Tests the settings store through a temporary program folder. Load and LoadOrDefault turn a
 * missing or rejected file into the defaults. Save writes one fixed JSON layout through a
 * temporary file and refuses any record that validate rejects. Update does a load-modify-save and
 * writes only when the change returns true and the result validates. Clear removes the settings
 * file, its temporary file and the runtime folder, and retries the runtime removal through
 * removeAll and sleep hooks that a test can replace. Every test makes its own TempConfig, so no
 * file is carried from one case to the next.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "settings/store_fixture.h"

namespace quarlo::settings {
namespace {

using testing::TempConfig;

// The exact bytes Save writes for Default(): two-space indent, one member per line, keys in this
// order and no final newline. Tests compare whole files against this, so any change to the
// writer's layout must be made here too.
constexpr std::string_view kDefaultFile =
    "{\n"
    "  \"version\": 1,\n"
    "  \"connection\": {\n"
    "    \"auto_connect_on_launch\": false,\n"
    "    \"auto_reconnect\": false,\n"
    "    \"reconnect_interval_secs\": 10,\n"
    "    \"mode\": \"auto\",\n"
    "    \"traffic_mode\": \"full\",\n"
    "    \"disable_liveness_checks\": false,\n"
    "    \"disable_traffic_blocking\": false\n"
    "  },\n"
    "  \"privacy\": {\n"
    "    \"remember_device\": true\n"
    "  },\n"
    "  \"app\": {\n"
    "    \"start_with_windows\": false,\n"
    "    \"language\": \"ru\"\n"
    "  }\n"
    "}";

// Differs from Default in every stored field except version and traffic mode. A loaded record can
// equal it only if each of those keys was really read from the file.
Settings Custom() {
  Settings s = Default();
  s.Connection.AutoConnectOnLaunch = true;
  s.Connection.AutoReconnect = true;
  s.Connection.ReconnectIntervalSecs = 30;
  s.Connection.Mode = ConnectionModeVLESSRealityOnly;
  s.Connection.DisableLivenessChecks = true;
  s.Connection.DisableTrafficBlocking = true;
  s.Privacy.RememberDevice = false;
  s.App.StartWithWindows = true;
  s.App.Language = LanguageEN;
  return s;
}

TEST(SettingsPaths, LiveInTheProgramFolder) {
  TempConfig cfg;
  // Both paths lie in the program folder under configDir, not in configDir itself. value_or("")
  // turns an absent result into a failed comparison rather than an exception.
  EXPECT_EQ(ConfigFilePath(cfg.Options()).value_or(""), cfg.Path("settings.json"));
  EXPECT_EQ(RuntimeDir(cfg.Options()).value_or(""), cfg.Path("runtime"));
}

TEST(SettingsLoad, MissingFileGivesDefaultsAndTheReadError) {
  TempConfig cfg;
  // Load returns a record even when it fails, and here that record is Default. LoadOrDefault gives
  // the same record without the error.
  auto [s, err] = Load(cfg.Options());
  EXPECT_TRUE(err);
  EXPECT_EQ(s, Default());
  EXPECT_EQ(LoadOrDefault(cfg.Options()), Default());
}

TEST(SettingsLoad, ReadsAValidFileAsItIs) {
  TempConfig cfg;
  // Unknown keys, at the top level or inside a section, are skipped rather than rejected.
  cfg.Write("settings.json", R"({
    "version": 1, "unknown": {"ignored": [1, 2]},
    "connection": {"auto_connect_on_launch": true, "auto_reconnect": true, "reconnect_interval_secs": 30,
                   "mode": "vless_reality_only", "traffic_mode": "full", "extra": "x",
                   "disable_liveness_checks": true, "disable_traffic_blocking": true},
    "privacy": {"remember_device": false},
    "app": {"start_with_windows": true, "language": "en"}})");
  auto [s, err] = Load(cfg.Options());
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(s, Custom());
  EXPECT_EQ(LoadOrDefault(cfg.Options()), Custom());
}

TEST(SettingsLoad, MissingKeysReadAsZeroNotAsDefaults) {
  // Without "privacy" the device is not remembered, although the default
  // would remember it: a file is never merged with the defaults.
  TempConfig cfg;
  cfg.Write("settings.json",
            R"({"version": 1, "connection": {"reconnect_interval_secs": 5, "mode": "auto"},
                "app": {"language": "en"}})");
  auto [s, err] = Load(cfg.Options());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(s.Privacy.RememberDevice);
  EXPECT_EQ(s.Connection.ReconnectIntervalSecs, 5);
  // An absent traffic_mode still reads as Full, because loading turns every traffic mode into Full
  // (see the traffic-mode test below).
  EXPECT_EQ(s.Connection.TrafficMode, TrafficModeFull);
  EXPECT_EQ(s.App.Language, LanguageEN);
  // A file from before the liveness checks leaves them on, as they are by default.
  EXPECT_FALSE(s.Connection.DisableLivenessChecks);
  EXPECT_EQ(s.Connection.DisableLivenessChecks, Default().Connection.DisableLivenessChecks);
  // So does a file from before the traffic block: it stays on.
  EXPECT_FALSE(s.Connection.DisableTrafficBlocking);
  EXPECT_EQ(s.Connection.DisableTrafficBlocking, Default().Connection.DisableTrafficBlocking);
}

// Each case must fail Load, and the record must come back wholly as Default, never half filled
// from the file.
TEST(SettingsLoad, AFileThatFailsAnyStepIsIgnoredWhole) {
  const std::string valid = R"("connection": {"reconnect_interval_secs": 30, "mode": "auto"},
                               "privacy": {"remember_device": false},
                               "app": {"start_with_windows": true, "language": "en"})";
  struct Case {
    std::string name;
    std::string content;
    std::string wantErr;  // "" for any error
  };
  // A missing version fails like version 2, so a missing version is not taken as 1. A missing
  // interval reads as 0 and fails the interval rule. "1.0" must be rejected even though it equals
  // 1. The deep nesting must end in an error, not a crash.
  const std::vector<Case> cases = {
      {"version 2", R"({"version": 2, )" + valid + "}", "settings version mismatch"},
      {"version missing", "{" + valid + "}", "settings version mismatch"},
      {"interval missing",
       R"({"version": 1, "connection": {"mode": "auto", "auto_reconnect": true},
           "app": {"start_with_windows": true, "language": "en"}})",
       "invalid reconnect interval"},
      {"interval 15",
       R"({"version": 1, "connection": {"reconnect_interval_secs": 15, "mode": "auto"}, "app": {"language": "en"}})",
       "invalid reconnect interval"},
      {"language in capitals",
       R"({"version": 1, "connection": {"reconnect_interval_secs": 5, "mode": "auto"}, "app": {"language": "RU"}})",
       "invalid app language"},
      {"mode with a capital",
       R"({"version": 1, "connection": {"reconnect_interval_secs": 5, "mode": "Auto"}, "app": {"language": "ru"}})",
       "invalid connection mode"},
      {"not JSON", "version = 1", ""},
      {"empty", "", ""},
      {"trailing garbage", R"({"version": 1, )" + valid + "} x", ""},
      {"array", "[1]", ""},
      {"interval as text",
       R"({"version": 1, "connection": {"reconnect_interval_secs": "10", "mode": "auto"}, "app": {"language": "en"}})",
       "json: cannot unmarshal string into connection.reconnect_interval_secs of type int"},
      {"fractional version", R"({"version": 1.0, )" + valid + "}", ""},
      {"connection not an object", R"({"version": 1, "connection": [], "app": {"language": "en"}})", ""},
      {"flag as text",
       R"({"version": 1, "connection": {"reconnect_interval_secs": 5, "mode": "auto"},
           "privacy": {"remember_device": "yes"}, "app": {"language": "en"}})",
       "json: cannot unmarshal string into privacy.remember_device of type bool"},
      // JSON never holds a raw NUL, so nothing after one is ignored.
      {"NUL after the record", R"({"version": 1, )" + valid + "}" + std::string(1, '\0') + "garbage", ""},
      {"nested deeper than any record", R"({"version": 1, )" + valid + R"(, "x": )" +
                                            std::string(100000, '[') + std::string(100000, ']') + "}",
       ""},
  };
  for (const auto& c : cases) {
    TempConfig cfg;
    cfg.Write("settings.json", c.content);
    auto [s, err] = Load(cfg.Options());
    // ASSERT ends the loop at the first file that loads, so later cases are not checked against a
    // broken run.
    ASSERT_TRUE(err) << c.name;
    if (!c.wantErr.empty()) {
      EXPECT_EQ(err.Text(), c.wantErr) << c.name;
    }
    EXPECT_EQ(s, Default()) << c.name;
    EXPECT_EQ(LoadOrDefault(cfg.Options()), Default()) << c.name;
  }
}

TEST(SettingsLoad, AnyTrafficModeReadsAsFullAndIsSavedAsFull) {
  // Empty, padded, capitalised, unknown and non-ASCII modes all load as Full. The rest of the file
  // equals Default, so saving must reproduce kDefaultFile byte for byte.
  for (std::string mode : {"", "full", " FULL ", "split", "rules-ru", "\u043f\u043e\u043b\u043d\u044b\u0439"}) {
    TempConfig cfg;
    cfg.Write("settings.json", R"({"version": 1, "connection": {"reconnect_interval_secs": 10, "mode": "auto",
                                   "traffic_mode": ")" + mode + R"("}, "privacy": {"remember_device": true},
                                   "app": {"language": "ru"}})");
    auto [s, err] = Load(cfg.Options());
    ASSERT_FALSE(err) << mode << ": " << err.Text();
    EXPECT_EQ(s.Connection.TrafficMode, TrafficModeFull) << mode;
    ASSERT_FALSE(Save(s, cfg.Options()));
    EXPECT_EQ(cfg.Read("settings.json"), kDefaultFile) << mode;
  }
}

TEST(SettingsSave, WritesTheExactLayout) {
  TempConfig cfg;
  ASSERT_FALSE(Save(Default(), cfg.Options()));
  EXPECT_EQ(cfg.Read("settings.json"), kDefaultFile);
  // Save writes through settings.json.tmp and must not leave that file behind.
  EXPECT_FALSE(cfg.Exists("settings.json.tmp"));
}

TEST(SettingsSave, StampsVersionOneAndNormalisesOnACopy) {
  TempConfig cfg;
  Settings s = Custom();
  // validate does not check the version, so Save itself must stamp 1. Otherwise the next Load
  // would fail the version check.
  s.Version = 0;
  s.Connection.TrafficMode = TrafficMode("split");
  const Settings before = s;
  ASSERT_FALSE(Save(s, cfg.Options()));
  // Save stamps the version and normalises on its own copy, so the caller's 0 and "split" stay as
  // they were.
  EXPECT_EQ(s, before) << "the caller's record must not change";

  std::string file = cfg.Read("settings.json");
  EXPECT_TRUE(file.starts_with("{\n  \"version\": 1,\n")) << file;
  auto [loaded, err] = Load(cfg.Options());
  ASSERT_FALSE(err) << err.Text();
  // Custom keeps Default's version and Full traffic, so the stamped and normalised file loads back
  // as exactly Custom.
  EXPECT_EQ(loaded, Custom());
}

// Validation runs before anything is written, so a refused record leaves both the old file and no
// temporary file.
TEST(SettingsSave, RefusedRecordLeavesTheFileUntouched) {
  TempConfig cfg;
  ASSERT_FALSE(Save(Custom(), cfg.Options()));
  const std::string before = cfg.Read("settings.json");

  Settings bad = Default();
  bad.Connection.ReconnectIntervalSecs = 15;
  Error err = Save(bad, cfg.Options());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "invalid reconnect interval");
  EXPECT_EQ(cfg.Read("settings.json"), before);
  EXPECT_FALSE(cfg.Exists("settings.json.tmp"));
}

TEST(SettingsUpdate, ChangesTheStoredRecordOrNothing) {
  TempConfig cfg;
  // No file yet: the change applies to the defaults.
  ASSERT_FALSE(Update([](Settings& s) { s.App.Language = LanguageEN; return true; }, cfg.Options()));
  Settings want = Default();
  want.App.Language = LanguageEN;
  EXPECT_EQ(LoadOrDefault(cfg.Options()), want);

  // A change that declines writes nothing; a refused record leaves the file.
  const std::string before = cfg.Read("settings.json");
  // A change that returns false is not an error: Update returns an empty Error and writes nothing.
  EXPECT_FALSE(Update([](Settings& s) { s.App.Language = LanguageRU; return false; }, cfg.Options()));
  Error err = Update([](Settings& s) { s.Connection.ReconnectIntervalSecs = 7; return true; }, cfg.Options());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "invalid reconnect interval");
  EXPECT_EQ(cfg.Read("settings.json"), before);
}

// Two load-modify-saves at once, each owning one field: neither undoes the
// other's change, and a field neither touches is never reset to its default
// (as it would be if one of them read a half-written file).
TEST(SettingsUpdate, ConcurrentChangesKeepEachOther) {
  TempConfig cfg;
  Settings start = Default();
  start.Privacy.RememberDevice = false;  // not the default
  ASSERT_FALSE(Save(start, cfg.Options()));

  // Each thread sets its own field to true and false in turn, 60 times. After every update it
  // reads the file back. failed counts Update errors, and lost counts reads where the thread's own
  // field does not hold the value it just wrote.
  constexpr int kRounds = 60;
  std::atomic<int> lost{0}, failed{0};
  auto flipper = [&](auto field) {
    for (int i = 0; i < kRounds; ++i) {
      bool value = i % 2 == 0;
      // field returns a reference into the record Update passes in, so the assignment changes that
      // record.
      if (Update([&](Settings& s) { field(s) = value; return true; }, cfg.Options())) ++failed;
      // The other thread never writes this field, so it must still hold it.
      Settings now = LoadOrDefault(cfg.Options());
      if (field(now) != value) ++lost;
    }
  };
  std::thread a([&] { flipper([](Settings& s) -> bool& { return s.Connection.AutoReconnect; }); });
  std::thread b([&] { flipper([](Settings& s) -> bool& { return s.App.StartWithWindows; }); });
  a.join();
  b.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(lost.load(), 0);
  auto [end, err] = Load(cfg.Options());
  ASSERT_FALSE(err) << err.Text();
  // RememberDevice was saved as false, which is not the default. It would come back true if any
  // update had started from the defaults after a failed or half-written read.
  EXPECT_FALSE(end.Privacy.RememberDevice);
}

// validate returns the first broken rule's text, or "" for a valid record. The cases fix two
// orders: the interval is checked before the language, and the connection mode before the traffic
// mode. The traffic mode must already be exactly Full: "Full" and "" both fail, so validate does
// not normalise.
TEST(SettingsValidate, ReportsTheFirstBrokenRule) {
  auto with = [](auto change) {
    Settings s = Default();
    change(s);
    return s;
  };
  struct Case {
    std::string name;
    Settings s;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"defaults", Default(), ""},
      {"interval 5", with([](Settings& s) { s.Connection.ReconnectIntervalSecs = 5; }), ""},
      {"version and flags are not checked", with([](Settings& s) { s.Version = 7; }), ""},
      {"interval 0", with([](Settings& s) { s.Connection.ReconnectIntervalSecs = 0; }), "invalid reconnect interval"},
      {"interval -5", with([](Settings& s) { s.Connection.ReconnectIntervalSecs = -5; }),
       "invalid reconnect interval"},
      {"blank mode", with([](Settings& s) { s.Connection.Mode = ConnectionMode(""); }), "invalid connection mode"},
      {"padded mode", with([](Settings& s) { s.Connection.Mode = ConnectionMode(" auto"); }),
       "invalid connection mode"},
      {"traffic mode not normalised", with([](Settings& s) { s.Connection.TrafficMode = TrafficMode("Full"); }),
       "invalid traffic mode"},
      {"language de", with([](Settings& s) { s.App.Language = Language("de"); }), "invalid app language"},
      {"interval before language", with([](Settings& s) {
         s.App.Language = Language("RU");
         s.Connection.ReconnectIntervalSecs = 15;
       }),
       "invalid reconnect interval"},
      {"mode before traffic mode", with([](Settings& s) {
         s.Connection.Mode = ConnectionMode("Auto");
         s.Connection.TrafficMode = TrafficMode("");
       }),
       "invalid connection mode"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate(c.s).Text(), c.want) << c.name;
  }
}

// Records every removal and wait, failing removals as told.
struct FakeRemoval {
  // Call n returns failures[n-1] while n is at most the list's size, and success after that.
  std::vector<Error> failures;  // returned in turn; success after the last
  std::vector<std::string> removed;
  std::vector<Duration> slept;

  void Install(StoreOptions& o) {
    o.removeAll = [this](const std::string& dir) {
      removed.push_back(dir);
      if (removed.size() <= failures.size()) return failures[removed.size() - 1];
      return Error();
    };
    // Waits are only recorded, so the retries take no real time.
    o.sleep = [this](Duration d) { slept.push_back(d); };
  }
};

// clearRuntimeArtifacts tries the removal up to 20 times and waits 150ms after each failure. Only
// the last failure decides the result: a busy or denied failure counts as cleared, and any other
// failure is returned. Trace for {other, busyText}: call 1 fails and waits, call 2 fails and
// waits, call 3 succeeds, giving 3 calls and 2 waits.
TEST(SettingsClear, RuntimeFolderRetriesAndToleratesBusyLeftovers) {
  const Error busyText("remove C:\\x\\runtime\\tunnel.log: The process cannot access the file because it is "
                       "being used by another process.");
  const Error denied("remove runtime: Access is denied.");
  const Error busyMarked = Error::Wrapped("remove runtime: Sharing violation", ErrFileBusy);
  const Error other("remove runtime: directory not empty");
  struct Case {
    std::string name;
    std::vector<Error> failures;
    size_t wantCalls;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"first try", {}, 1, ""},
      {"third try", {other, busyText}, 3, ""},
      {"busy to the end", std::vector<Error>(20, busyText), 20, ""},
      {"denied to the end", std::vector<Error>(20, denied), 20, ""},
      {"busy by code to the end", std::vector<Error>(20, busyMarked), 20, ""},
      {"other failure to the end", std::vector<Error>(20, other), 20, other.Text()},
      {"busy, then another failure last", [&] {
         std::vector<Error> f(19, busyText);
         f.push_back(other);
         return f;
       }(),
       20, other.Text()},
  };
  for (const auto& c : cases) {
    TempConfig cfg;
    StoreOptions o = cfg.Options();
    // fake is a local, and Install captures this, so o must not be used after the loop body ends.
    FakeRemoval fake{c.failures, {}, {}};
    fake.Install(o);
    Error err = clearRuntimeArtifacts(o);
    EXPECT_EQ(err.Text(), c.wantErr) << c.name;
    EXPECT_EQ(fake.removed.size(), c.wantCalls) << c.name;
    ASSERT_FALSE(fake.removed.empty());
    EXPECT_EQ(fake.removed[0], cfg.Path("runtime")) << c.name;
    // A wait after every failure, the last one included.
    EXPECT_EQ(fake.slept, std::vector<Duration>(std::min<size_t>(c.failures.size(), 20), 150ms)) << c.name;
  }
}

// With nothing to remove, Clear reports success and returns Default.
TEST(SettingsClear, NothingThereIsSuccess) {
  TempConfig cfg;
  auto [s, err] = Clear(cfg.Options());
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(s, Default());
}

// Clear removes settings.json, its temporary file and the whole runtime folder. activation.json in
// the same folder must survive.
TEST(SettingsClear, RemovesSettingsTempAndRuntimeButNotTheActivation) {
  TempConfig cfg;
  ASSERT_FALSE(Save(Custom(), cfg.Options()));
  cfg.Write("settings.json.tmp", "partial");
  cfg.Write("runtime/tunnel.log", "engine output");
  cfg.Write("runtime/active-config.json", "{}");
  cfg.Write("activation.json", "{}");

  auto [s, err] = Clear(cfg.Options());
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(s, Default());
  EXPECT_FALSE(cfg.Exists("settings.json"));
  EXPECT_FALSE(cfg.Exists("settings.json.tmp"));
  EXPECT_FALSE(cfg.Exists("runtime"));
  EXPECT_TRUE(cfg.Exists("activation.json"));
  EXPECT_EQ(LoadOrDefault(cfg.Options()), Default());
}

// The runtime removal reports busy on all 20 tries, yet Clear succeeds and the settings file is
// still gone.
TEST(SettingsClear, HeldRuntimeFileStillCountsAsCleared) {
  TempConfig cfg;
  ASSERT_FALSE(Save(Custom(), cfg.Options()));
  StoreOptions o = cfg.Options();
  FakeRemoval fake{std::vector<Error>(20, Error::Wrapped("remove runtime: Sharing violation", ErrFileBusy)), {}, {}};
  fake.Install(o);

  auto [s, err] = Clear(o);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(s, Default());
  EXPECT_FALSE(cfg.Exists("settings.json"));
  EXPECT_EQ(fake.slept.size(), 20u);
}

// A failure that is not busy is returned, but Clear still gives back Default as the record.
TEST(SettingsClear, OtherRemovalFailureIsReportedWithDefaults) {
  TempConfig cfg;
  StoreOptions o = cfg.Options();
  FakeRemoval fake{std::vector<Error>(20, Error("remove runtime: read-only file system")), {}, {}};
  fake.Install(o);
  auto [s, err] = Clear(o);
  EXPECT_EQ(err.Text(), "remove runtime: read-only file system");
  EXPECT_EQ(s, Default());
}

// Text is matched case-insensitively, for "used by another process" or "access is denied", and
// also inside Wrap. ErrFileBusy is matched by identity through wrapping, so an Error with the
// marker's text alone does not match.
TEST(SettingsIsFileBusyError, MatchesSharingAndAccessFailures) {
  struct Case {
    Error err;
    bool want;
  };
  const std::vector<Case> cases = {
      {Error(), false},
      {Error("The process cannot access the file because it is being used by another process."), true},
      {Error("file USED BY ANOTHER PROCESS"), true},
      {Error("remove x: Access is denied."), true},
      {Wrap("remove runtime", Error("access is denied")), true},
      {Error::Wrapped("Sharing violation", ErrFileBusy), true},
      {Wrap("clear", Error::Wrapped("Lock violation", ErrFileBusy)), true},
      {Error("file is busy"), false},  // same text as the marker, not the marker
      {Error("permission denied"), false},
      {Error("no such file or directory"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isFileBusyError(c.err), c.want) << c.err.Text();
  }
}

}  // namespace
}  // namespace quarlo::settings
