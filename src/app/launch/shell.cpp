#include "app/launch/shell.h"

#include <cstdio>
#include <mutex>
#include <optional>

#include "app/bridge/loopback.h"
#include "app/desktop/quit_signals.h"
#include "app/desktop/window_host.h"
#include "base/log.h"

namespace quarlo::app {
namespace {

// Sentences for the user on their way to the tray. The window may fail to
// open before the tray is up, so the latest one waits for a listener.
class UserNotices {
 public:
  void Tell(std::string_view sentence) {
    std::lock_guard lock(mu);
    if (listener_) {
      listener_(sentence);
    } else {
      pending_ = std::string(sentence);
    }
  }
  void Listen(std::function<void(std::string_view)> listener) {
    std::lock_guard lock(mu);
    listener_ = std::move(listener);
    if (listener_ && pending_) {
      listener_(*pending_);
      pending_.reset();
    }
  }

 private:
  std::mutex mu;
  std::function<void(std::string_view)> listener_;  // guarded by mu
  std::optional<std::string> pending_;              // guarded by mu
};

class ShellRuntime final : public ShellContext {
 public:
  ShellRuntime(std::shared_ptr<EventHub> hub, WindowHost* host) : hub_(std::move(hub)), host_(host) {}

  const Token& Done() const override { return done_; }
  void EmitEvent(std::string_view name, const json& payload) override { hub_->Publish(name, payload); }
  void LogWarning(std::string_view text) override { Log(text); }
  void WindowUnminimise() override {
    WithHost([](WindowHost& h) { h.Unminimise(); });
  }
  void WindowShow() override {
    WithHost([](WindowHost& h) { h.Show(); });
  }
  void WindowCenter() override {
    WithHost([](WindowHost& h) { h.Center(); });
  }
  void Quit() override {
    done_.Cancel();
    WithHost([](WindowHost& h) { h.Quit(); });
  }
  void TellUser(std::string_view sentence) override { notices_.Tell(sentence); }
  void SetUserListener(std::function<void(std::string_view)> listener) override {
    notices_.Listen(std::move(listener));
  }
  // The context may outlive the run (the backend keeps it, a second launch
  // may still arrive); from here on window operations do nothing.
  void DetachHost() {
    std::lock_guard lock(mu);
    host_ = nullptr;
  }

 private:
  template <class Fn>
  void WithHost(Fn fn) {
    std::lock_guard lock(mu);
    if (host_) fn(*host_);
  }

  std::shared_ptr<EventHub> hub_;
  std::mutex mu;
  WindowHost* host_;  // guarded by mu; null when headless or detached
  Token done_ = Token::WithCancel(Token());
  UserNotices notices_;
};

void PrintAddress(std::string_view url) {
  std::string line = "QuarloTun is running without a window; open " + std::string(url) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Error RunShell(const ShellOptions& opts) {
  if (!opts.dispatcher) return Error("shell needs a dispatcher");
  auto hub = std::make_shared<EventHub>();
  LoopbackOptions lo;
  lo.assets = opts.assets;
  lo.dispatcher = opts.dispatcher;
  lo.events = hub.get();
  auto server = LoopbackServer::Listen(std::move(lo));
  if (!server) return Wrap("serve front end", server.error());

  std::unique_ptr<WindowHost> host;
  if (!opts.headless) host = opts.newHost ? opts.newHost() : NewWindowHost();
  auto ctx = std::make_shared<ShellRuntime>(hub, host.get());
  Error runErr;
  {
    QuitSignals signals([ctx] { ctx->Quit(); });
    if (opts.onStartup) opts.onStartup(ctx);
    // Serving starts after the start-up hook, so no call reaches the backend
    // before it is live.
    (*server)->Start();
    // A quit asked for during start-up ends the run before a window opens
    // (a host ignores a quit that comes before its run).
    if (ctx->Done().Done()) {
      ctx->DetachHost();
      host.reset();
    }
    if (host) {
      LoopbackServer* srv = server->get();
      HostContent content{srv->Origin(),
                          [srv] { return srv->NewStartURL(); },
                          [srv] { return srv->NewSessionToken(); },
                          opts.dispatcher,
                          hub.get(),
                          opts.assets,
                          [ctx](std::string_view sentence) { ctx->TellUser(sentence); }};
      runErr = host->Run(content, opts.window);
    } else {
      (opts.announce ? opts.announce : PrintAddress)((*server)->NewStartURL(opts.announcedTicketLifetime));
      ctx->Done().Wait();
    }
    ctx->Quit();
    if (opts.onShutdown) opts.onShutdown(ctx);
  }
  (*server)->Stop();
  hub->Close();
  ctx->DetachHost();
  return runErr;
}

}  // namespace quarlo::app
