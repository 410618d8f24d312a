// Loading the Linux window host's GTK module: the real one loads and matches
// the program; anything else is refused with the path named, and the
// program then goes on without a window.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include "app/desktop/gtk/module.h"
#include "app/desktop/version.h"
#include "app/desktop/window_host.h"
#include "app_test_util.h"
#include "base/log.h"
#include "build_paths.h"

namespace quarlo::app {
namespace {

TEST(GtkModule, TheBuiltModuleLoadsAndMatchesTheProgram) {
  auto loaded = gtk::LoadModule(buildpaths::kGtkModule);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  const gtk::ModuleTable& table = **loaded;
  EXPECT_EQ(table.layout, gtk::kModuleLayout);
  EXPECT_EQ(std::string_view(table.version), Version());
  EXPECT_NE(table.newWindowHost, nullptr);
  EXPECT_NE(table.newTrayFacility, nullptr);
}

TEST(GtkModule, RefusesWhatIsNotThisProgramsModule) {
  testing::TempFolder dir;
  std::string garbage = dir.Join("quarlotun-gtk.so");
  ASSERT_FALSE(platform::WriteFileAtomic(garbage, "not an ELF file"));
  struct Case {
    const char* what;
    std::string path;
  };
  const Case cases[] = {
      // The real module, named from the working folder.
      {"a relative path", std::filesystem::relative(buildpaths::kGtkModule).string()},
      {"a missing file", dir.Join("missing.so")},
      {"a file that is no shared object", garbage},
      {"a shared object without the entry", buildpaths::kFakeGtkModuleNoEntry},
      {"a module of another version", buildpaths::kFakeGtkModuleOtherVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto loaded = gtk::LoadModule(c.path);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_NE(loaded.error().Text().find(c.path), std::string::npos) << loaded.error().Text();
  }
}

// Sets an environment variable for the test's length (empty: unset).
class EnvOverride {
 public:
  EnvOverride(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvOverride() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The test program has no module beside it, as a program whose module was
// not installed.
TEST(GtkModule, WithoutTheModuleTheProgramRunsWithoutAWindowOrTray) {
  std::mutex mu;
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  {
    // No display: the module is not even looked for.
    EnvOverride display("DISPLAY", nullptr), wayland("WAYLAND_DISPLAY", nullptr);
    EXPECT_EQ(NewWindowHost(), nullptr);
    EXPECT_EQ(gtk::LoadedModule(), nullptr);
  }
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(lines.empty());
  }
  {
    EnvOverride display("DISPLAY", ":quarlo-test-no-such-display");
    EXPECT_EQ(NewWindowHost(), nullptr);
    EXPECT_EQ(gtk::LoadedModule(), nullptr);
  }
  SetLogSink(nullptr);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(gtk::kModuleFile), std::string::npos) << lines[0];
  }
  EXPECT_FALSE(NewTrayFacility().has_value());
}

}  // namespace
}  // namespace quarlo::app
