#include <glib.h>
#include <gtest/gtest.h>

#include <optional>

#include "autostart_test_util.h"
#include "platform/autostart.h"
#include "test_util.h"

namespace quarlo::platform {

namespace testing {

AutoStartOptions TestAutoStartLocation(const std::string& tempDir) {
  AutoStartOptions where;
  where.configDir = tempDir;
  return where;
}

void DropTestAutoStartLocation(const AutoStartOptions&) {}

void PlantForeignAutoStart(const AutoStartOptions& where) {
  std::string dir = JoinPath(where.configDir, "autostart");
  ASSERT_FALSE(MkdirAllOwnerOnly(dir));
  ASSERT_FALSE(WriteFileAtomic(JoinPath(dir, "QuarloTun.desktop"), "[Desktop Entry]\nType=Application\nName=Other\n"));
}

}  // namespace testing

namespace {

// Sets an environment variable for one scope.
class EnvOverride {
 public:
  EnvOverride(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      EXPECT_FALSE(Setenv(name_, *value));
    } else {
      EXPECT_FALSE(Unsetenv(name_));
    }
  }
  ~EnvOverride() {
    if (old_) {
      Setenv(name_, *old_);
    } else {
      Unsetenv(name_);
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(AutoStartDesktopEntry, LivesInTheUsersAutostartFolder) {
  testing::TempFolder xdg, home;
  std::string cmd = AutoStartCommand("/opt/Quarlo Tun/quarlotun", "--autostart");
  EXPECT_EQ(cmd, "\"/opt/Quarlo Tun/quarlotun\" --autostart");
  {
    EnvOverride x("XDG_CONFIG_HOME", xdg.Path());
    ASSERT_FALSE(WriteAutoStart(cmd));
    EXPECT_EQ(ReadFile(xdg.Join("autostart/QuarloTun.desktop")).value_or(""),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=QuarloTun\n"
              "Exec=\"/opt/Quarlo Tun/quarlotun\" --autostart\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    ASSERT_FALSE(RemoveAutoStart());
    EXPECT_FALSE(FileExists(xdg.Join("autostart/QuarloTun.desktop")));
  }
  {
    EnvOverride x("XDG_CONFIG_HOME", std::nullopt);
    EnvOverride h("HOME", home.Path());
    ASSERT_FALSE(WriteAutoStart(cmd));
    EXPECT_TRUE(FileExists(home.Join(".config/autostart/QuarloTun.desktop")));
    EXPECT_EQ(ReadAutoStart().value_or(""), cmd);
    ASSERT_FALSE(RemoveAutoStart());
  }
}

TEST(AutoStartDesktopEntry, ReadsExecOfTheMainGroupOnly) {
  testing::TempFolder dir;
  AutoStartOptions where = testing::TestAutoStartLocation(dir.Path());
  ASSERT_FALSE(MkdirAllOwnerOnly(dir.Join("autostart")));
  struct Case {
    std::string file;
    std::optional<std::string> exec;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nExec = \"/x y/q\" --autostart\n", "\"/x y/q\" --autostart"},
      {"# made by hand\n[Desktop Entry]\nName=Q\nExec=/q --autostart", "/q --autostart"},
      {"[Desktop Action New]\nExec=/other\n[Desktop Entry]\nExec=/q\n", "/q"},
      {"[Desktop Entry]\nExec[de]=/q\nExecutable=/q\n", std::nullopt},
      {"Exec=/q\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_FALSE(WriteFileAtomic(dir.Join("autostart/QuarloTun.desktop"), c.file));
    auto got = ReadAutoStart(where);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.exec);
  }
}

// Whatever the path holds, a desktop that reads the entry (here GLib, as
// GNOME does: unescape the value, expand field codes, split like a shell)
// gets back exactly the path and the switch.
TEST(AutoStartDesktopEntry, ExecSurvivesTheDesktopsParsing) {
  testing::TempFolder dir;
  AutoStartOptions where = testing::TestAutoStartLocation(dir.Path());
  const std::string paths[] = {
      "/opt/quarlotun/quarlotun",  "/home/a b/Приложения/quarlotun", "/tmp/it's/q",
      "/tmp/$HOME/`id`/q",         "/tmp/back\\slash/q",              "/tmp/\"quoted\"/q",
      "/tmp/100%/q",               "/tmp/tab\there/q",
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    ASSERT_FALSE(WriteAutoStart(AutoStartCommand(path, "--autostart"), where));
    GKeyFile* kf = g_key_file_new();
    GError* err = nullptr;
    ASSERT_TRUE(g_key_file_load_from_file(kf, dir.Join("autostart/QuarloTun.desktop").c_str(), G_KEY_FILE_NONE, &err))
        << err->message;
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", &err);
    ASSERT_NE(exec, nullptr) << err->message;
    std::string expanded;
    for (const char* p = exec; *p; ++p) {
      expanded += *p;
      if (p[0] == '%' && p[1] == '%') ++p;
    }
    g_free(exec);
    g_key_file_free(kf);
    gint argc = 0;
    gchar** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(expanded.c_str(), &argc, &argv, &err)) << err->message;
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    EXPECT_EQ(args, (std::vector<std::string>{path, "--autostart"}));
  }
}

}  // namespace
}  // namespace quarlo::platform
