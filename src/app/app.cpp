#include "app/app.h"

#include <atomic>

#include "app/backend.h"
#include "app/shell.h"
#include "app/startup.h"
#include "base/log.h"
#include "platform/elevation.h"
#include "platform/single_instance.h"

namespace quarlo::app {

int Main(int argc, char** argv, std::span<const Asset> assets) {
  SetProcessArgs(platform::ProcessArguments(argc, argv));

  Error err = ensureElevatedForTUN();
  if (is(err, errRelaunchRequested)) return 0;
  if (err) {
    Log("failed to ensure elevated privileges: " + err.Text());
    return 0;
  }

  // A second copy only brings the first one's window back. It ends here,
  // before it builds a service (and an engine manager) of its own.
  std::atomic<Backend*> live{nullptr};
  auto claim = platform::SingleInstance::Claim({std::string(kInstanceID), ""}, [&live] {
    if (Backend* b = live.load()) onSecondLaunch(*b);
  });
  std::unique_ptr<platform::SingleInstance> instance;
  if (!claim) {
    Log("single instance check failed: " + claim.error().Text());
  } else if (!*claim) {
    return 0;
  } else {
    instance = std::move(*claim);
  }

  std::shared_ptr<BackendService> service = NewBackendService();
  std::unique_ptr<Backend> backend = NewBackend(service);
  live.store(backend.get());
  Dispatcher dispatcher;
  BindBackend(dispatcher, *backend);

  ShellOptions opts;
  opts.window.startHidden = launchedByAutoStart();
  opts.assets = assets;
  opts.dispatcher = &dispatcher;
  opts.headless = hasArg(kHeadlessSwitch);
  opts.onStartup = [&backend](const ShellContextPtr& ctx) { backend->Startup(ctx); };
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
