#include "app/launch/app.h"

#include <atomic>
#include <cstdio>

#include "app/backend/backend.h"
#include "app/desktop/version.h"
#include "app/launch/shell.h"
#include "app/launch/startup.h"
#include "appservice/service.h"
#include "base/log.h"
#include "platform/console.h"
#include "platform/elevation.h"
#include "platform/single_instance.h"

namespace quarlo::app {
namespace {

void PrintLine(std::FILE* to, std::string_view text) {
  std::string line = std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), to);
  std::fflush(to);
}

// "--quit": 0 when no copy runs any more, 1 when the running one could not
// be asked or did not quit in time.
int QuitRunningCopy() {
  platform::SingleInstanceOptions opts{std::string(kInstanceID), ""};
  auto quit = platform::SingleInstance::RequestQuit(opts, kQuitPatience);
  if (!quit) {
    PrintLine(stderr, "QuarloTun could not be asked to quit: " + quit.error().Text());
    return 1;
  }
  PrintLine(stdout, *quit ? "QuarloTun has quit" : "QuarloTun is not running");
  return 0;
}

}  // namespace

std::shared_ptr<appservice::ServiceAPI> NewBackendService() {
  // A named record: GCC 12 at -O3 misreads the defaulted temporary as
  // possibly uninitialised.
  static const appservice::ServiceOptions defaults;
  return appservice::NewService(defaults);
}

TrayHooks TrayHooksFor(Backend& b) {
  TrayHooks h;
  h.listenSnapshots = [&b](std::function<void(const appservice::SnapshotDTO&)> fn) {
    b.SetSnapshotListener(std::move(fn));
  };
  h.trafficBlocked = [&b](const appservice::SnapshotDTO& s) {
    return TrafficBlockedFor(b.Service().GetNetworkGuard().Holding, s.Recovering, s.State);
  };
  h.decideToggle = [&b]() -> std::function<void()> {
    ToggleAction action = b.CurrentToggle();
    if (action == ToggleAction::Ignore) return {};
    // Failures reach the page as "vpn:error" through the backend.
    return [&b, action] { b.RunToggle(action); };
  };
  return h;
}

int Main(int argc, char** argv, std::span<const Asset> assets) {
  SetProcessArgs(platform::ProcessArguments(argc, argv));

  // Answered by any copy before elevation, the single-instance check or a
  // window: scripts and installers ask these.
  if (hasArg(kVersionSwitch) || hasArg(kQuitSwitch) || hasArg(kHeadlessSwitch)) platform::UseParentConsole();
  if (hasArg(kVersionSwitch)) {
    PrintLine(stdout, "QuarloTun " + std::string(Version()));
    return 0;
  }
  if (hasArg(kQuitSwitch)) return QuitRunningCopy();

  Error err = ensureElevatedForTUN();
  if (Is(err, errRelaunchRequested)) return 0;
  if (err) {
    Log("failed to ensure elevated privileges: " + err.Text());
    return 0;
  }

  // A second copy only brings the first one's window back. It ends here,
  // before it builds a service (and an engine manager) of its own.
  std::atomic<Backend*> live{nullptr};
  // A quit request may come before the shell runs; the start-up hook then
  // quits at once.
  std::atomic<bool> quitRequested{false};
  platform::SingleInstanceOptions instanceOpts{std::string(kInstanceID), ""};
  instanceOpts.onQuit = [&live, &quitRequested] {
    quitRequested.store(true);
    if (Backend* b = live.load()) {
      if (ShellContextPtr ctx = b->Context()) ctx->Quit();
    }
  };
  auto claim = platform::SingleInstance::Claim(instanceOpts, [&live] {
    if (Backend* b = live.load()) OnSecondLaunch(*b);
  });
  std::unique_ptr<platform::SingleInstance> instance;
  if (!claim) {
    Log("single instance check failed: " + claim.error().Text());
  } else if (!*claim) {
    return 0;
  } else {
    instance = std::move(*claim);
  }

  std::shared_ptr<appservice::ServiceAPI> service = NewBackendService();
  // A named record: GCC 12 at -O3 misreads the defaulted temporary as
  // possibly uninitialised.
  BackendOptions backendOptions;
  backendOptions.launchedByAutoStart = [] { return launchedByAutoStart(); };
  backendOptions.startTray = [](const ShellContextPtr& ctx, Backend& b) { return startSystemTray(ctx, TrayHooksFor(b)); };
  std::unique_ptr<Backend> backend = NewBackend(service, std::move(backendOptions));
  live.store(backend.get());
  Dispatcher dispatcher;
  BindBackend(dispatcher, *backend);

  ShellOptions opts;
  opts.window.startHidden = launchedByAutoStart();
  opts.assets = assets;
  opts.dispatcher = &dispatcher;
  opts.headless = hasArg(kHeadlessSwitch);
  opts.onStartup = [&backend, &quitRequested](const ShellContextPtr& ctx) {
    backend->Startup(ctx);
    if (quitRequested.load()) ctx->Quit();
  };
  opts.onShutdown = [&backend](const ShellContextPtr& ctx) { backend->Shutdown(ctx); };
  Error runErr = RunShell(opts);

  // The claim's listener may call into the backend: it goes first.
  live.store(nullptr);
  instance.reset();
  backend.reset();
  if (runErr) {
    Log(runErr.Text());
    return 1;
  }
  return 0;
}

}  // namespace quarlo::app
