/*
 * Tests the autostart settings code against an entry location and settings folder that belong to
 * the test alone. The fixture points the options at a temporary config folder, at the per-OS test
 * entry from TestAutoStartLocation, and at a made-up executable path under a second temporary
 * folder; the destructor drops that entry location again. Its helpers read and write the entry and
 * the two stored settings. Startup replays the backend's start-up order: first the entry into the
 * settings, then the settings into the entry.
 */
#include "app/backend/autostart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "app_test_util.h"
#include "autostart_test_util.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "settings/settings.h"

namespace quarlo::app {
namespace {

class AutoStartTest : public ::testing::Test {
 protected:
  // The executablePath lambda reads exe when it is called, not when it is made, so assigning exe
  // after it is still seen.
  AutoStartTest() {
    opts.store.configDir = config.Path();
    opts.entry = testing::TestAutoStartLocation(config.Path());
    opts.executablePath = [this]() -> Result<std::string> { return exe; };
    exe = platform::JoinPath(platform::JoinPath(programs.Path(), "Quarlo Tun"), "quarlotun.exe");
  }
  ~AutoStartTest() override { testing::DropTestAutoStartLocation(opts.entry); }

  // What the entry holds, or nothing.
  std::optional<std::string> Entry() {
    // A failed read, including an entry that is simply absent, reads as nothing.
    auto r = platform::ReadAutoStart(opts.entry);
    if (!r) return std::nullopt;
    return *r;
  }
  void PutEntry(const std::string& command) { ASSERT_FALSE(platform::WriteAutoStart(command, opts.entry)); }
  void PutSettings(bool startWithWindows, bool autoConnect) {
    settings::Settings s = settings::LoadOrDefault(opts.store);
    s.App.StartWithWindows = startWithWindows;
    s.Connection.AutoConnectOnLaunch = autoConnect;
    ASSERT_FALSE(settings::Save(s, opts.store));
  }
  std::pair<bool, bool> StoredSettings() {
    settings::Settings s = settings::LoadOrDefault(opts.store);
    return {s.App.StartWithWindows, s.Connection.AutoConnectOnLaunch};
  }
  // What the backend does at start-up: the entry into the settings, then
  // the settings into the entry.
  Error Startup() {
    syncAutoStartSettingsFromRegistry(opts);
    return syncAutoStartSetting(settings::LoadOrDefault(opts.store).App.StartWithWindows, opts);
  }
  // For a path /p/q.exe this gives "/p/q.exe" in double quotes followed by " --autostart", the
  // exact form the entry is compared against.
  static std::string Command(const std::string& path) { return "\"" + path + "\" --autostart"; }

  testing::TempFolder config, programs;
  std::string exe;
  AutoStartOptions opts;
};

TEST_F(AutoStartTest, SwitchOnWritesTheQuotedPathAndTheSwitchAndSwitchOffRemovesIt) {
  EXPECT_FALSE(GetStartVpnWithSystem(opts));
  ASSERT_FALSE(SetStartVpnWithSystem(opts, true));
  EXPECT_EQ(Entry(), Command(exe));
  EXPECT_EQ(StoredSettings(), std::make_pair(true, true));
  EXPECT_TRUE(GetStartVpnWithSystem(opts));

  ASSERT_FALSE(SetStartVpnWithSystem(opts, false));
  EXPECT_EQ(Entry(), std::nullopt);
  EXPECT_EQ(StoredSettings(), std::make_pair(false, false));
  EXPECT_FALSE(GetStartVpnWithSystem(opts));
  // Off again, with nothing there.
  EXPECT_FALSE(SetStartVpnWithSystem(opts, false));
}

TEST_F(AutoStartTest, StartupBringsEntryAndSettingsInStep) {
  std::string moved = platform::JoinPath(programs.Path(), "old.exe");
  std::string upper = exe;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  ASSERT_NE(upper, exe);
  struct Case {
    std::string name;
    std::pair<bool, bool> settingsBefore;
    std::function<void()> plant;
    bool getBefore;
    std::optional<std::string> entryAfter;
    std::pair<bool, bool> settingsAfter;
  };
  // The rule the table pins down: with the settings on, any entry that differs is rewritten to
  // this executable's command. With the settings off, an entry that already names this executable
  // turns both settings on. An entry that names another path is removed.
  const Case cases[] = {
      {"executable moved since the switch was turned on", {true, true}, [&] { PutEntry(Command(moved)); }, false,
       Command(exe), {true, true}},
      {"value differs only in letter case", {true, true}, [&] { PutEntry(Command(upper)); }, false, Command(exe),
       {true, true}},
      {"value of another type", {true, true}, [&] { testing::PlantForeignAutoStart(opts.entry); }, false,
       Command(exe), {true, true}},
      {"setting on, no value", {true, true}, [] {}, false, Command(exe), {true, true}},
      {"value alone with both settings off", {false, false}, [&] { PutEntry(Command(exe)); }, false, Command(exe),
       {true, true}},
      {"settings off, value of another path", {false, false}, [&] { PutEntry(Command(moved)); }, false, std::nullopt,
       {false, false}},
      {"settings off, nothing there", {false, false}, [] {}, false, std::nullopt, {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no entry, so removing an entry that is already absent must also
    // succeed.
    ASSERT_FALSE(platform::RemoveAutoStart(opts.entry));
    PutSettings(c.settingsBefore.first, c.settingsBefore.second);
    c.plant();
    EXPECT_EQ(GetStartVpnWithSystem(opts), c.getBefore);

    Error err = Startup();
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(Entry(), c.entryAfter);
    EXPECT_EQ(StoredSettings(), c.settingsAfter);
    // In every case the settings after start-up match the entry, so the combined check reads on
    // exactly when the entry exists.
    EXPECT_EQ(GetStartVpnWithSystem(opts), c.entryAfter.has_value());
  }
}

TEST_F(AutoStartTest, EnabledNeedsAutoConnectToo) {
  PutEntry(Command(exe));
  PutSettings(true, false);
  EXPECT_TRUE(isAutoStartEnabledInWindows(opts));
  EXPECT_FALSE(GetStartVpnWithSystem(opts));
}

TEST_F(AutoStartTest, SettingsThatCannotBeSavedLeaveTheEntryAlone) {
  // The configuration folder is a file: nothing can be saved under it.
  std::string blocker = config.Join("not-a-folder");
  ASSERT_FALSE(platform::WriteFileAtomic(blocker, "x"));
  // Only the store differs, so the entry checked by Entry() is the same one this copy would write.
  AutoStartOptions broken = opts;
  broken.store.configDir = blocker;
  EXPECT_TRUE(SetStartVpnWithSystem(broken, true));
  EXPECT_EQ(Entry(), std::nullopt);
}

TEST_F(AutoStartTest, UnknownExecutablePathIsReturnedAndReadsAsOff) {
  PutEntry(Command(exe));
  Error cause("no executable path");
  opts.executablePath = [&]() -> Result<std::string> { return Fail(cause); };
  // The path failure comes back unchanged whether the switch is asked on or off, and the existing
  // entry stays as it was.
  EXPECT_TRUE(Is(syncAutoStartSetting(true, opts), cause));
  EXPECT_TRUE(Is(syncAutoStartSetting(false, opts), cause));
  EXPECT_FALSE(isAutoStartEnabledInWindows(opts));
  EXPECT_EQ(Entry(), Command(exe));  // untouched
}

}  // namespace
}  // namespace quarlo::app
