/*
 * Tests the launch decisions. Switch parsing and dev-run detection are checked against tables of
 * arguments and environment values. relaunchAsAdministrator is checked on the parameters it builds
 * and on how it passes errors on. ensureElevatedForTUN is checked under both privilege models
 * through ElevationProbe, whose ElevationDeps answers every system question from plain fields and
 * records each install, engine use, log line and start check. A second block checks
 * ProvideCapableGuard the same way, for the guard helper.
 */
#include "app/launch/startup.h"

#include <gtest/gtest.h>

#include <map>

namespace quarlo::app {
namespace {

using Args = std::vector<std::string>;

// "--elevated" matches after trimming whitespace and ignoring case but without a value;
// "--autostart" matches only exactly, so a leading space or other case fails.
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
    // The marker counts at any position, as the {"x", "--Elevated"} case shows.
    EXPECT_EQ(hasArg(c.args, "--elevated"), c.elevated);
    EXPECT_EQ(launchedByAutoStart(c.args), c.autostart);
  }
}

// A dev switch has a single dash, may carry "=value", ignores case and surrounding whitespace; an
// environment variable counts only when it is not blank.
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
    // An unset name reads as the empty string, just like a blank value.
    auto getenv = [&](std::string_view name) {
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(isDevRuntime(c.args, getenv), c.dev);
  }
}

// The parameters are the original arguments joined by spaces with "--elevated" appended; with no
// arguments only the marker is passed. A shell failure is returned unchanged.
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
  EXPECT_EQ(gotParams, "--autostart --elevated");

  d.args = {};
  EXPECT_FALSE(relaunchAsAdministrator(d));
  EXPECT_EQ(gotParams, "--elevated");

  Error declined("uac relaunch failed: The operation was canceled by the user.");
  d.shellExecute = [&](std::string_view, std::string_view) { return declined; };
  EXPECT_TRUE(relaunchAsAdministrator(d).SameAs(declined));
}

TEST(RelaunchAsAdministratorTest, UnknownExecutablePath) {
  bool called = false;
  RelaunchDeps d;
  d.executablePath = [] { return Result<std::string>(Fail("no such file")); };
  d.shellExecute = [&](std::string_view, std::string_view) {
    called = true;
    return Error();
  };
  // A failure to find the executable is prefixed with "resolve executable: " and stops before the
  // shell is asked to run anything.
  EXPECT_EQ(relaunchAsAdministrator(d).Text(), "resolve executable: no such file");
  EXPECT_FALSE(called);
}

// Records what ensureElevatedForTUN asked the system for. Files are a map
// from path to (capable, digest).
struct ElevationProbe {
  static constexpr char kEngine[] = "/home/u/.cache/sing-box";
  static constexpr char kCopy[] = "/usr/local/lib/quarlotun/1000/sing-box";
  static constexpr char kPin[] = "aaaa";

  bool dev = false;
  bool elevated = false;
  bool elevatedArg = false;
  Error relaunchErr;
  Result<std::string> engine = std::string(kEngine);
  Result<std::string> pin = std::string(kPin);
  struct File {
    Result<bool> capable = false;
    std::string digest;
  };
  // A path missing from the map makes both the capability and the digest lookups fail, as a
  // missing file would.
  std::map<std::string, File> files = {{kEngine, {false, kPin}}};
  Result<std::string> installResult = std::string(kCopy);
  // What the root step leaves at its copy when it succeeds.
  File installed = {true, kPin};
  int relaunches = 0;
  std::vector<std::pair<std::string, std::string>> installs;  // source, pin
  std::vector<std::string> used;
  std::vector<std::string> logged;
  vpn::singbox::EngineStartCheck check;
  bool checkSet = false;

  ElevationDeps Deps(platform::TunPrivilegeModel model) {
    ElevationDeps d;
    d.model = model;
    d.isDevRuntime = [this] { return dev; };
    d.isProcessElevated = [this] { return elevated; };
    // Only the "--elevated" question can be answered true, and only when elevatedArg is set.
    d.hasArg = [this](std::string_view name) { return name == "--elevated" && elevatedArg; };
    d.relaunchAsAdministrator = [this] {
      ++relaunches;
      return relaunchErr;
    };
    d.resolveEngine = [this] { return engine; };
    d.enginePin = [this](std::string_view) { return pin; };
    d.engineHasCapabilities = [this](std::string_view path) -> Result<bool> {
      auto it = files.find(std::string(path));
      if (it == files.end()) return Fail("stat: no such file");
      return it->second.capable;
    };
    d.fileDigest = [this](std::string_view path) -> Result<std::string> {
      auto it = files.find(std::string(path));
      if (it == files.end()) return Fail("open: no such file");
      return it->second.digest;
    };
    d.protectedEnginePath = [] { return std::string(kCopy); };
    d.installProtectedEngine = [this](std::string_view source, std::string_view p) {
      installs.emplace_back(source, p);
      // The copy is entered before returning, so the capability check after the install sees what
      // the root step left.
      if (installResult) files[*installResult] = installed;
      return installResult;
    };
    d.useEngine = [this](std::string_view path) {
      used.emplace_back(path);
      return Error();
    };
    // The start check is kept so a test can call it as a connect would; checkSet tells whether it
    // was set at all.
    d.setEngineStartCheck = [this](vpn::singbox::EngineStartCheck c) {
      check = std::move(c);
      checkSet = true;
    };
    d.log = [this](std::string_view line) { logged.emplace_back(line); };
    return d;
  }
};

TEST(EnsureElevatedForTUNTest, WindowsDecisions) {
  using platform::TunPrivilegeModel;
  {
    ElevationProbe p;
    p.dev = true;
    EXPECT_FALSE(ensureElevatedForTUN(p.Deps(TunPrivilegeModel::ElevatedProcess)));
    // A development run is left alone, with no relaunch.
    EXPECT_EQ(p.relaunches, 0);
  }
  {
    ElevationProbe p;
    p.elevated = true;
    p.elevatedArg = true;
    EXPECT_FALSE(ensureElevatedForTUN(p.Deps(TunPrivilegeModel::ElevatedProcess)));
    EXPECT_EQ(p.relaunches, 0);
  }
  {
    // A relaunched copy that is still not elevated never relaunches again.
    ElevationProbe p;
    // With the marker but no elevation, the result is an error and no relaunch.
    p.elevatedArg = true;
    EXPECT_EQ(ensureElevatedForTUN(p.Deps(TunPrivilegeModel::ElevatedProcess)).Text(),
              "administrator privileges are required for TUN mode");
    EXPECT_EQ(p.relaunches, 0);
  }
  {
    ElevationProbe p;
    Error err = ensureElevatedForTUN(p.Deps(TunPrivilegeModel::ElevatedProcess));
    // A plain start relaunches once and returns errRelaunchRequested, without installing anything
    // or setting a start check.
    EXPECT_TRUE(Is(err, errRelaunchRequested));
    EXPECT_EQ(err.Text(), "relaunch requested");
    EXPECT_EQ(p.relaunches, 1);
    EXPECT_TRUE(p.installs.empty());
    EXPECT_FALSE(p.checkSet);
  }
  {
    ElevationProbe p;
    p.relaunchErr = Error("uac relaunch failed with shell code 5");
    Error err = ensureElevatedForTUN(p.Deps(TunPrivilegeModel::ElevatedProcess));
    // A relaunch that fails passes its error through and is not reported as a requested relaunch.
    EXPECT_TRUE(err.SameAs(p.relaunchErr));
    EXPECT_FALSE(Is(err, errRelaunchRequested));
  }
}

// Linux never stops the program: every outcome starts it, and a connect
// with an engine that lacks its capabilities fails with a text that says how
// to get them.
TEST(EnsureElevatedForTUNTest, LinuxDecisions) {
  using platform::TunPrivilegeModel;
  constexpr auto model = TunPrivilegeModel::EngineCapabilities;
  using P = ElevationProbe;
  {
    P p;  // development run, or root: nothing to do, no check
    p.dev = true;
    EXPECT_FALSE(ensureElevatedForTUN(p.Deps(model)));
    P q;
    q.elevated = true;
    EXPECT_FALSE(ensureElevatedForTUN(q.Deps(model)));
    EXPECT_FALSE(p.checkSet || q.checkSet);
    EXPECT_TRUE(p.installs.empty() && q.installs.empty());
  }
  {
    P p;  // no engine, or one that fails its pin or is for a group: ask nothing
    p.engine = Fail("sing-box binary is missing or failed trust checks: permission denied");
    EXPECT_FALSE(ensureElevatedForTUN(p.Deps(model)));
    EXPECT_TRUE(p.installs.empty());
    EXPECT_TRUE(p.logged.empty());
    // When no engine can be resolved, nothing is installed or logged, but the start check is still
    // set.
    EXPECT_TRUE(p.checkSet);
  }
  {
    P p;  // the package's engine already carries the capabilities
    p.files[P::kEngine].capable = true;
    EXPECT_FALSE(ensureElevatedForTUN(p.Deps(model)));
    EXPECT_TRUE(p.installs.empty());
    EXPECT_TRUE(p.used.empty());
    ASSERT_TRUE(p.check);
    // An engine that already has the capabilities is kept where it is and its start check lets it
    // run.
    EXPECT_FALSE(p.check(P::kEngine));
  }
  {
    P p;  // asked once: the root step gets the source and the pin read before the prompt
    p.elevatedArg = true;  // the Windows relaunch marker means nothing here
    EXPECT_FALSE(ensureElevatedForTUN(p.Deps(model)));
    ASSERT_EQ(p.installs.size(), 1u);
    // The pin sent with the source is the one read before the prompt, paired with the engine's own
    // path.
    EXPECT_EQ(p.installs[0], std::make_pair(std::string(P::kEngine), std::string(P::kPin)));
    EXPECT_EQ(p.used, std::vector<std::string>{P::kCopy});
    EXPECT_EQ(p.relaunches, 0);
    EXPECT_TRUE(p.logged.empty());
    ASSERT_TRUE(p.check);
    // After the install the copy is the engine in use, and the check passes for it.
    EXPECT_FALSE(p.check(P::kCopy));
  }
  {
    P p;  // a copy from an earlier start, capable and still the pinned engine: no prompt
    // A copy that is capable and whose digest equals the pin is used without installing again.
    p.files[P::kCopy] = {true, P::kPin};
    EXPECT_FALSE(ensureElevatedForTUN(p.Deps(model)));
    EXPECT_TRUE(p.installs.empty());
    EXPECT_EQ(p.used, std::vector<std::string>{P::kCopy});
  }
  {
    // An earlier copy of another engine, or one that lost its capabilities,
    // is replaced through the prompt.
    for (const P::File& stale : {P::File{true, "bbbb"}, P::File{false, P::kPin}}) {
      P p;
      p.files[P::kCopy] = stale;
      EXPECT_FALSE(ensureElevatedForTUN(p.Deps(model)));
      EXPECT_EQ(p.installs.size(), 1u);
      EXPECT_EQ(p.used, std::vector<std::string>{P::kCopy});
    }
  }
  struct Failing {
    const char* name;
    std::function<void(P&)> arrange;
    std::string why;  // the reason, in the log and in the connect error
  };
  // In each failure the program still starts, keeps its engine, logs one line with the reason, and
  // its start check refuses with a text that holds the reason, pkexec and the package.
  const Failing cases[] = {
      {"no pkexec", [](P& p) { p.installResult = Fail("pkexec is not installed"); }, "pkexec is not installed"},
      {"prompt refused", [](P& p) { p.installResult = Fail("exit status 126"); }, "exit status 126"},
      {"copy fails its pin",
       [](P& p) { p.installResult = Fail("exit status 3 (the copy's SHA-256 cccc does not match the pin aaaa)"); },
       "exit status 3 (the copy's SHA-256 cccc does not match the pin aaaa)"},
      {"capabilities not applied", [](P& p) { p.installed.capable = false; },
       "capabilities were not applied to /usr/local/lib/quarlotun/1000/sing-box"},
      {"pin unreadable", [](P& p) { p.pin = Fail("read sing-box.sha256: permission denied"); },
       "read sing-box.sha256: permission denied"},
  };
  for (const Failing& c : cases) {
    SCOPED_TRACE(c.name);
    P p;
    c.arrange(p);
    EXPECT_FALSE(ensureElevatedForTUN(p.Deps(model)));  // the program starts anyway
    EXPECT_TRUE(p.used.empty());
    EXPECT_EQ(p.logged, std::vector<std::string>{"engine capabilities request failed: " + c.why});
    ASSERT_TRUE(p.check);
    Error refused = p.check(P::kEngine);
    // The refusal is exactly MissingCapabilitiesText for the engine's path and the same reason.
    EXPECT_EQ(refused.Text(), MissingCapabilitiesText(P::kEngine, Error(c.why)));
    EXPECT_NE(refused.Text().find(c.why), std::string::npos);
    EXPECT_NE(refused.Text().find("pkexec"), std::string::npos);
    EXPECT_NE(refused.Text().find("QuarloTun package"), std::string::npos);
  }
}

}  // namespace
}  // namespace quarlo::app

namespace quarlo::app {
namespace {

constexpr char kHelper[] = "/home/u/build/src/app/quarlotun-guard";
constexpr char kCopy[] = "/usr/local/lib/quarlotun/1000/quarlotun-guard";

// The guard's helper from a source build: made capable through the root
// step once, with the digest read before the prompt; a kept copy that is
// still the same helper is used without asking; the package's helper, or
// none at all, asks nothing.
TEST(ProvideCapableGuardTest, Decisions) {
  // By default the helper sits at kHelper without the capability and with digest "dddd", and the
  // root step succeeds with a capable copy at kCopy.
  struct World {
    std::string helper = kHelper;
    std::map<std::string, std::pair<bool, std::string>> files = {{kHelper, {false, "dddd"}}};
    Result<std::string> installResult = std::string(kCopy);
    bool installedCapable = true;
    std::vector<std::pair<std::string, std::string>> installs;
    std::vector<std::string> used;
  };
  auto deps = [](World& w) {
    ElevationDeps d;
    d.guardHelper = [&w] { return w.helper; };
    d.guardHasCapability = [&w](std::string_view p) -> Result<bool> {
      auto it = w.files.find(std::string(p));
      if (it == w.files.end()) return Fail("no such file");
      return it->second.first;
    };
    d.fileDigest = [&w](std::string_view p) -> Result<std::string> {
      auto it = w.files.find(std::string(p));
      if (it == w.files.end()) return Fail("no such file");
      return it->second.second;
    };
    d.protectedGuardPath = [] { return std::string(kCopy); };
    d.installProtectedGuard = [&w](std::string_view source, std::string_view pin) {
      w.installs.emplace_back(source, pin);
      // The copy takes the pin as its digest, so a later digest check against the helper matches.
      if (w.installResult) w.files[*w.installResult] = {w.installedCapable, std::string(pin)};
      return w.installResult;
    };
    d.useGuard = [&w](std::string_view p) {
      w.used.emplace_back(p);
      return Error();
    };
    return d;
  };
  using Install = std::pair<std::string, std::string>;
  struct Case {
    std::string name;
    std::function<void(World&)> arrange;
    std::vector<Install> installs;
    std::vector<std::string> used;
    std::string error;
  } cases[] = {
      {"source build, first start", [](World&) {}, {{kHelper, "dddd"}}, {kCopy}, ""},
      {"kept copy of the same helper", [](World& w) { w.files[kCopy] = {true, "dddd"}; }, {}, {kCopy}, ""},
      {"kept copy of another build", [](World& w) { w.files[kCopy] = {true, "eeee"}; }, {{kHelper, "dddd"}}, {kCopy},
       ""},
      {"kept copy without the capability", [](World& w) { w.files[kCopy] = {false, "dddd"}; }, {{kHelper, "dddd"}},
       {kCopy}, ""},
      {"the package's helper", [](World& w) { w.files[kHelper].first = true; }, {}, {}, ""},
      {"no helper", [](World& w) { w.helper = ""; }, {}, {}, ""},
      {"prompt refused", [](World& w) { w.installResult = Fail("exit status 126"); }, {{kHelper, "dddd"}}, {},
       "exit status 126"},
      {"capability not applied", [](World& w) { w.installedCapable = false; }, {{kHelper, "dddd"}}, {},
       std::string("capabilities were not applied to ") + kCopy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.arrange(w);
    // An error is returned only when the root step fails or its copy lacks the capability; the
    // package's helper or no helper asks nothing.
    Error err = ProvideCapableGuard(deps(w));
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(w.installs, c.installs);
    EXPECT_EQ(w.used, c.used);
  }
}

}  // namespace
}  // namespace quarlo::app
