/*
 * Tests RunShell from start to end. A headless run serves the backend's bridge over HTTP until the
 * context's Quit, calling the startup and then the shutdown hook. A host whose Run fails makes
 * RunShell return that error, but only after the shutdown hook. A sentence told while no listener
 * is set is held and given, once, to the next listener. A quit asked for inside the startup hook
 * ends the run before any host runs.
 */
#include "app/launch/shell.h"

#include <gtest/gtest.h>

#include "app/backend/backend.h"
#include "app_test_util.h"

namespace quarlo::app {
namespace {

using testing::BuildRequest;
using testing::RawExchange;

const unsigned char kShellIndex[] = "<!doctype html>";
// The size drops the NUL that ends the array, so the page body is just the doctype text.
const Asset kShellAssets[] = {{"/index.html", kShellIndex, sizeof kShellIndex - 1}};

uint16_t PortOf(const std::string& url) {
  auto colon = url.rfind(':');
  return static_cast<uint16_t>(std::stoi(url.substr(colon + 1)));
}

// The whole headless path: the backend is live before the first call, a
// call from the page reaches the service, quitting runs the shutdown hook.
TEST(ShellTest, HeadlessRunServesTheBackendUntilQuit) {
  testing::TempFolder dir;
  auto service = std::make_shared<testing::FakeService>();
  BackendOptions bo;
  bo.store.configDir = dir.Path();
  // The stubs keep the backend away from the real tray and autostart registry during the test.
  bo.launchedByAutoStart = [] { return false; };
  bo.startTray = [](const ShellContextPtr&, Backend&) { return StopFn(); };
  bo.autostart.syncFromRegistry = [] {};
  bo.autostart.syncSetting = [](bool) { return Error(); };
  auto backend = NewBackend(service, bo);
  Dispatcher d;
  BindBackend(d, *backend);

  // mu guards url, ctx and hooks, which the shell's thread writes and the test thread reads.
  std::mutex mu;
  std::string url;
  ShellContextPtr ctx;
  Signal announced;
  std::vector<std::string> hooks;
  ShellOptions o;
  o.assets = kShellAssets;
  o.dispatcher = &d;
  o.headless = true;
  // A headless run must never ask for a window host; this one records a failure and returns
  // nothing.
  o.newHost = [] () -> std::unique_ptr<WindowHost> {
    ADD_FAILURE() << "a headless run asked for a window";
    return nullptr;
  };
  o.onStartup = [&](const ShellContextPtr& c) {
    std::lock_guard lock(mu);
    hooks.push_back("startup");
    ctx = c;
    backend->Startup(c);
  };
  o.onShutdown = [&](const ShellContextPtr& c) {
    std::lock_guard lock(mu);
    hooks.push_back("shutdown");
    backend->Shutdown(c);
  };
  o.announce = [&](std::string_view u) {
    std::lock_guard lock(mu);
    url = u;
    announced.Fire();
  };

  Error runErr;
  Signal returned;
  TaskGroup g;
  // RunShell blocks until quit, so it runs on its own task, and returned lets the test see whether
  // it has ended.
  g.Go([&] {
    runErr = RunShell(o);
    returned.Fire();
  });
  ASSERT_TRUE(announced.WaitFor(10s));
  std::string start;
  {
    std::lock_guard lock(mu);
    start = url;
    EXPECT_EQ(hooks, std::vector<std::string>{"startup"});
  }
  uint16_t port = PortOf(start.substr(0, start.find('/', 7)));
  // The ticket from the start URL is traded for the session token that each bridge call must send
  // in X-Quarlo-Token.
  std::string token = testing::TradeTicket(port, testing::TicketOf(start));
  ASSERT_FALSE(token.empty());

  auto r = RawExchange(port, BuildRequest(port, {.method = "POST",
                                                 .target = "/bridge/call",
                                                 .headers = {{"X-Quarlo-Token", token}},
                                                 .body = R"({"method":"GetTrafficMode","args":[]})"}));
  ASSERT_TRUE(r);
  // The bridge wraps the backend's answer in an object with ok and result.
  EXPECT_EQ(json::parse(r->body), (json{{"ok", true}, {"result", "full"}}));

  // The call is served while the run is still going.
  EXPECT_FALSE(returned.Fired());
  {
    std::lock_guard lock(mu);
    // ctx was set by the startup hook on the other thread, so it is read under the lock.
    ctx->Quit();
  }
  ASSERT_TRUE(returned.WaitFor(10s));
  g.Wait();
  EXPECT_FALSE(runErr) << runErr.Text();
  EXPECT_EQ(hooks, (std::vector<std::string>{"startup", "shutdown"}));
  // The shutdown hook closed the service exactly once.
  EXPECT_EQ(service->Count("Close"), 1u);
  // The context outlives the run; using it afterwards is harmless.
  ctx->EmitEvent("vpn:error", "late");
  ctx->WindowShow();
}

class FailingHost : public WindowHost {
 public:
  // Checks the window options and that each newStartURL and newSessionToken call gives a fresh
  // value, then fails as a host with no display would.
  Error Run(const HostContent& content, const WindowOptions& opts) override {
    EXPECT_EQ(opts.title, "QuarloTun");
    EXPECT_EQ(opts.width, 860);
    EXPECT_EQ(opts.height, 620);
    // Every opening gets an address of its own.
    std::string first = content.newStartURL(), second = content.newStartURL();
    EXPECT_EQ(first.rfind(content.origin + "/?t=", 0), 0u);
    EXPECT_NE(first, second);
    EXPECT_NE(content.newSessionToken(), content.newSessionToken());
    return Error("cannot open display");
  }
  void Quit() override {}
  void Unminimise() override {}
  void Show() override {}
  void Center() override {}
};

TEST(ShellTest, AHostThatCannotRunIsAnErrorAfterTheShutdownHook) {
  Dispatcher d;
  bool shutdown = false;
  ShellOptions o;
  o.dispatcher = &d;
  o.newHost = [] { return std::make_unique<FailingHost>(); };
  o.onShutdown = [&](const ShellContextPtr&) { shutdown = true; };
  // The host's error comes back unchanged, and the shutdown hook has run all the same.
  Error err = RunShell(o);
  EXPECT_EQ(err.Text(), "cannot open display");
  EXPECT_TRUE(shutdown);
}

// A host whose window cannot open tells the user through the context; the
// tray, which may listen only later, still gets the sentence, once.
class UntellingHost : public WindowHost {
 public:
  Error Run(const HostContent& content, const WindowOptions&) override {
    EXPECT_TRUE(content.tellUser);
    if (content.tellUser) {
      // "first" is replaced by the next sentence before any listener exists, so only the last held
      // sentence is expected.
      content.tellUser("first");
      content.tellUser("the window did not open");
    }
    return {};
  }
  void Quit() override {}
  void Unminimise() override {}
  void Show() override {}
  void Center() override {}
};

TEST(ShellTest, WhatTheHostCannotShowWaitsForTheTray) {
  Dispatcher d;
  std::vector<std::string> told;
  ShellOptions o;
  o.dispatcher = &d;
  o.newHost = [] { return std::make_unique<UntellingHost>(); };
  o.onShutdown = [&](const ShellContextPtr& c) {
    // Setting a listener delivers the held sentence at once, then later sentences as they come;
    // after clearing it, "unheard" is dropped.
    c->SetUserListener([&](std::string_view s) { told.emplace_back(s); });
    c->TellUser("later");
    c->SetUserListener(nullptr);
    c->TellUser("unheard");
  };
  Error err = RunShell(o);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(told, (std::vector<std::string>{"the window did not open", "later"}));
}

// A host ignores a quit that comes before its run, as the real ones do: the
// shell must not open it at all once the application was asked to quit
// during start-up (an installer's quit request can come that early).
class NeverShownHost : public WindowHost {
 public:
  Error Run(const HostContent&, const WindowOptions&) override {
    ADD_FAILURE() << "the window opened after a quit";
    return Error("window opened");
  }
  void Quit() override {}
  void Unminimise() override {}
  void Show() override {}
  void Center() override {}
};

TEST(ShellTest, AQuitDuringStartUpEndsTheRunBeforeAWindowOpens) {
  Dispatcher d;
  bool shutdown = false;
  ShellOptions o;
  o.dispatcher = &d;
  o.newHost = [] { return std::make_unique<NeverShownHost>(); };
  // Quitting inside the startup hook must make RunShell return without error and still run the
  // shutdown hook, without calling the host's Run.
  o.onStartup = [](const ShellContextPtr& c) { c->Quit(); };
  o.onShutdown = [&](const ShellContextPtr&) { shutdown = true; };
  o.announce = [](std::string_view) {};
  Error err = RunShell(o);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(shutdown);
}

}  // namespace
}  // namespace quarlo::app
