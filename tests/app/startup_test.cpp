#include "app/startup.h"

#include <gtest/gtest.h>

#include <map>

namespace quarlo::app {
namespace {

using Args = std::vector<std::string>;

TEST(SwitchesTest, ElevatedMarkerIsTrimmedAndCaseInsensitiveAutostartIsExact) {
  struct Case {
    Args args;
    bool elevated;
    bool autostart;
  };
  const Case cases[] = {
      {{}, false, false},
      {{"--elevated"}, true, false},
      {{"  --ELEVATED\t"}, true, false},
      {{"--elevated=1"}, false, false},
      {{"--autostart"}, false, true},
      {{"--AUTOSTART"}, false, false},
      {{" --autostart"}, false, false},
      {{"--autostart", "--elevated"}, true, true},
      {{"x", "--Elevated"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(hasArg(c.args, "--elevated"), c.elevated);
    EXPECT_EQ(launchedByAutoStart(c.args), c.autostart);
  }
}

TEST(SwitchesTest, DevelopmentRunFromArgumentsOrEnvironment) {
  struct Case {
    Args args;
    std::map<std::string, std::string> env;
    bool dev;
  };
  const Case cases[] = {
      {{}, {}, false},
      {{"--autostart", "--elevated"}, {}, false},
      {{"-assetdir=/x"}, {}, true},
      {{"  -DevServer"}, {}, true},
      {{"-frontenddevserverurl", "http://x"}, {}, true},
      {{"-LOGLEVEL=debug"}, {}, true},
      {{"--assetdir"}, {}, false},  // two dashes is not the tools' switch
      {{"x-assetdir"}, {}, false},
      {{}, {{"devserver", "localhost:34115"}}, true},
      {{}, {{"assetdir", "  "}}, false},
      {{}, {{"frontenddevserverurl", "http://localhost:5173"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto getenv = [&](std::string_view name) {
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(isDevRuntime(c.args, getenv), c.dev);
  }
}

// Each argument must come back unchanged from the Windows argument parser:
// backslashes are literal unless a run of them ends in a double quote.
TEST(BuildWindowsCommandLineTest, QuotesSoTheParserGetsEveryArgumentBack) {
  struct Case {
    Args args;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{"--elevated"}, R"("--elevated")"},
      {{"--autostart", "--elevated"}, R"("--autostart" "--elevated")"},
      {{""}, R"("")"},
      {{"two words"}, R"("two words")"},
      {{R"(say "hi")"}, R"("say \"hi\"")"},
      {{R"(C:\Program Files\Quarlo\app.exe)"}, R"("C:\Program Files\Quarlo\app.exe")"},
      {{R"(C:\dir\)"}, R"("C:\dir\\")"},
      {{R"(a\"b)"}, R"("a\\\"b")"},
      {{R"(a\\"b)"}, R"("a\\\\\"b")"},
      {{R"(\\server\share)"}, R"("\\server\share")"},
      {{"tab\there", "line\nbreak"}, "\"tab\there\" \"line\nbreak\""},
      {{"Привет 日本"}, "\"Привет 日本\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(buildWindowsCommandLine(c.args), c.want);
  }
}

TEST(RelaunchAsAdministratorTest, PassesTheArgumentsPlusElevatedMarker) {
  std::string gotExe, gotParams;
  RelaunchDeps d;
  d.executablePath = [] { return Result<std::string>("C:\\Apps\\quarlotun.exe"); };
  d.args = {"--autostart"};
  d.shellExecute = [&](std::string_view exe, std::string_view params) {
    gotExe = exe;
    gotParams = params;
    return Error();
  };
  EXPECT_FALSE(relaunchAsAdministrator(d));
  EXPECT_EQ(gotExe, "C:\\Apps\\quarlotun.exe");
  EXPECT_EQ(gotParams, R"("--autostart" "--elevated")");

  d.args = {};
  EXPECT_FALSE(relaunchAsAdministrator(d));
  EXPECT_EQ(gotParams, R"("--elevated")");

  Error declined("uac relaunch failed: The operation was canceled by the user.");
  d.shellExecute = [&](std::string_view, std::string_view) { return declined; };
  EXPECT_TRUE(relaunchAsAdministrator(d).SameAs(declined));
}

TEST(RelaunchAsAdministratorTest, UnknownExecutablePath) {
  bool called = false;
  RelaunchDeps d;
  d.executablePath = [] { return Result<std::string>(fail("no such file")); };
  d.shellExecute = [&](std::string_view, std::string_view) {
    called = true;
    return Error();
  };
  EXPECT_EQ(relaunchAsAdministrator(d).Text(), "resolve executable: no such file");
  EXPECT_FALSE(called);
}

// Records what ensureElevatedForTUN asked the system for.
struct ElevationProbe {
  bool dev = false;
  bool elevated = false;
  bool elevatedArg = false;
  Error relaunchErr;
  Result<std::string> engine = std::string("/opt/quarlo/sing-box");
  std::vector<Result<bool>> capsAnswers;  // successive answers; the last repeats
  Error grantErr;
  int relaunches = 0;
  int capsChecks = 0;
  std::vector<std::string> grants;

  ElevationDeps deps(platform::TunPrivilegeModel model) {
    ElevationDeps d;
    d.model = model;
    d.isDevRuntime = [this] { return dev; };
    d.isProcessElevated = [this] { return elevated; };
    d.hasArg = [this](std::string_view name) { return name == "--elevated" && elevatedArg; };
    d.relaunchAsAdministrator = [this] {
      ++relaunches;
      return relaunchErr;
    };
    d.resolveEngine = [this] { return engine; };
    d.engineHasCapabilities = [this](std::string_view) -> Result<bool> {
      size_t i = std::min<size_t>(capsChecks++, capsAnswers.size() - 1);
      return capsAnswers.empty() ? Result<bool>(false) : capsAnswers[i];
    };
    d.grantEngineCapabilities = [this](std::string_view path) {
      grants.emplace_back(path);
      return grantErr;
    };
    return d;
  }
};

TEST(EnsureElevatedForTUNTest, WindowsDecisions) {
  using platform::TunPrivilegeModel;
  {
    ElevationProbe p;
    p.dev = true;
    EXPECT_FALSE(ensureElevatedForTUN(p.deps(TunPrivilegeModel::ElevatedProcess)));
    EXPECT_EQ(p.relaunches, 0);
  }
  {
    ElevationProbe p;
    p.elevated = true;
    p.elevatedArg = true;
    EXPECT_FALSE(ensureElevatedForTUN(p.deps(TunPrivilegeModel::ElevatedProcess)));
    EXPECT_EQ(p.relaunches, 0);
  }
  {
    // A relaunched copy that is still not elevated never relaunches again.
    ElevationProbe p;
    p.elevatedArg = true;
    EXPECT_EQ(ensureElevatedForTUN(p.deps(TunPrivilegeModel::ElevatedProcess)).Text(),
              "administrator privileges are required for TUN mode");
    EXPECT_EQ(p.relaunches, 0);
  }
  {
    ElevationProbe p;
    Error err = ensureElevatedForTUN(p.deps(TunPrivilegeModel::ElevatedProcess));
    EXPECT_TRUE(is(err, errRelaunchRequested));
    EXPECT_EQ(err.Text(), "relaunch requested");
    EXPECT_EQ(p.relaunches, 1);
    EXPECT_TRUE(p.grants.empty());
  }
  {
    ElevationProbe p;
    p.relaunchErr = Error("uac relaunch failed with shell code 5");
    Error err = ensureElevatedForTUN(p.deps(TunPrivilegeModel::ElevatedProcess));
    EXPECT_TRUE(err.SameAs(p.relaunchErr));
    EXPECT_FALSE(is(err, errRelaunchRequested));
  }
}

TEST(EnsureElevatedForTUNTest, LinuxDecisions) {
  using platform::TunPrivilegeModel;
  constexpr auto model = TunPrivilegeModel::EngineCapabilities;
  {
    ElevationProbe p;  // development run
    p.dev = true;
    EXPECT_FALSE(ensureElevatedForTUN(p.deps(model)));
    EXPECT_EQ(p.capsChecks, 0);
  }
  {
    ElevationProbe p;  // root
    p.elevated = true;
    EXPECT_FALSE(ensureElevatedForTUN(p.deps(model)));
    EXPECT_EQ(p.capsChecks, 0);
    EXPECT_TRUE(p.grants.empty());
  }
  {
    ElevationProbe p;  // no engine, or one that fails its pin: start, ask nothing
    p.engine = fail("sing-box binary not found");
    EXPECT_FALSE(ensureElevatedForTUN(p.deps(model)));
    EXPECT_TRUE(p.grants.empty());
  }
  {
    ElevationProbe p;  // engine already carries the capabilities
    p.capsAnswers = {true};
    EXPECT_FALSE(ensureElevatedForTUN(p.deps(model)));
    EXPECT_TRUE(p.grants.empty());
  }
  {
    ElevationProbe p;  // asked once, granted
    p.capsAnswers = {false, true};
    p.elevatedArg = true;  // the Windows relaunch marker means nothing here
    EXPECT_FALSE(ensureElevatedForTUN(p.deps(model)));
    EXPECT_EQ(p.grants, std::vector<std::string>{"/opt/quarlo/sing-box"});
    EXPECT_EQ(p.relaunches, 0);
  }
  {
    ElevationProbe p;  // the user refused
    p.capsAnswers = {false};
    p.grantErr = Error("exit status 126");
    Error err = ensureElevatedForTUN(p.deps(model));
    EXPECT_EQ(err.Text(), "engine capabilities request failed: exit status 126");
    EXPECT_TRUE(is(err, p.grantErr));
    EXPECT_EQ(p.grants.size(), 1u);
  }
  {
    ElevationProbe p;  // setcap "succeeded" but the file still lacks them
    p.capsAnswers = {false, false};
    Error err = ensureElevatedForTUN(p.deps(model));
    EXPECT_EQ(err.Text(), "engine capabilities were not applied to /opt/quarlo/sing-box");
  }
  {
    ElevationProbe p;  // unreadable attribute counts as missing: ask
    p.capsAnswers = {fail("getxattr: permission denied"), true};
    EXPECT_FALSE(ensureElevatedForTUN(p.deps(model)));
    EXPECT_EQ(p.grants.size(), 1u);
  }
}

}  // namespace
}  // namespace quarlo::app
