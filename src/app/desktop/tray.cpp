#include "app/desktop/tray.h"

#include <atomic>
#include <mutex>

#include "base/queue.h"
#include "vpn/connection.h"

namespace quarlo::app {
namespace {

// One tray per process.
std::mutex trayMu;
bool trayRunning = false;  // guarded by trayMu

// Clicks wait here while the click task is busy (bringing the window back
// takes a while); beyond this many the newest are dropped.
constexpr size_t kPendingClicks = 16;
// Balloons not yet shown; the newest matter most.
constexpr size_t kPendingNotices = 4;
// Snapshots the tooltip has not looked at yet; only the newest matters.
constexpr size_t kPendingSnapshots = 4;

// One started tray. Its tasks only borrow it; the stop function owns it and
// the last copy of that function joins them.
class TrayRun {
 public:
  TrayRun(ShellContextPtr ctx, TrayHooks hooks, TrayOptions opts, std::unique_ptr<TrayFacility> facility)
      : ctx_(std::move(ctx)), hooks_(std::move(hooks)), opts_(std::move(opts)), facility_(std::move(facility)) {}

  ~TrayRun() {
    StopListening();
    if (!stopped_.exchange(true)) {
      stop_.Fire();
      facility_->Quit();
    }
    tasks_.Wait();
  }

  void Start() {
    tasks_.Go([this] { Loop(); });
  }

  void Stop() {
    if (stopped_.exchange(true)) return;
    StopListening();
    stop_.Fire();
    facility_->Quit();
    done_.WaitFor(opts_.stopWait);
  }

 private:
  void Loop() {
    TrayFacility::Callbacks cb;
    cb.onReady = [this] { OnReady(); };
    cb.onClick = [this](int item) { clicks_.Offer(item); };
    if (Error err = facility_->Run(std::move(cb))) ctx_->LogWarning("tray: " + err.Text());
    // Before another tray may start and listen in turn.
    StopListening();
    {
      std::lock_guard lock(trayMu);
      trayRunning = false;
    }
    done_.Fire();
  }

  void OnReady() {
    facility_->SetTooltip(kTrayTooltip);
    int status = facility_->AddMenuItem(kTrayStatusTitle, kTrayStatusTooltip);
    facility_->DisableMenuItem(status);
    toggleItem_ = facility_->AddMenuItem(kTrayToggleTitle, kTrayToggleTooltip);
    openItem_ = facility_->AddMenuItem(kTrayOpenTitle, kTrayOpenTooltip);
    quitItem_ = facility_->AddMenuItem(kTrayQuitTitle, kTrayQuitTooltip);
    setTrayIcon(ctx_, *facility_, opts_.icon);
    tasks_.Go([this] { ClickLoop(); });
    tasks_.Go([this] { FollowStatus(); });
    tasks_.Go([this] { ShowNotices(); });
    std::lock_guard lock(mu);
    if (quitting_) return;
    // The listeners only queue: the shell and the backend call them under
    // their locks.
    ctx_->SetUserListener([this](std::string_view sentence) { notices_.Offer(std::string(sentence)); });
    hooks_.listenSnapshots([this](const appservice::SnapshotDTO& s) { snapshots_.Offer(s); });
    listening_ = true;
  }

  // After this returns the shell no longer reaches this tray, and never
  // will again.
  void StopListening() {
    std::lock_guard lock(mu);
    quitting_ = true;
    if (listening_) {
      ctx_->SetUserListener(nullptr);
      hooks_.listenSnapshots(nullptr);
    }
    listening_ = false;
  }

  // What the user must be told without a window (it did not open), as a
  // balloon by the icon.
  void ShowNotices() {
    for (;;) {
      std::optional<std::string> sentence = notices_.Receive(Token(), &stop_);
      if (!sentence) return;
      if (Error err = facility_->ShowBalloon(kTrayTooltip, *sentence)) ctx_->LogWarning("tray balloon: " + err.Text());
    }
  }

  // The tooltip follows the snapshots until the tray stops. The guard is
  // read with those after a loss, the only ones it can change the tooltip
  // of: it changes only with the state or with the traffic blocking switch,
  // and the backend hands the last snapshot over again after that switch.
  void FollowStatus() {
    std::string shown(kTrayTooltip);
    for (;;) {
      std::optional<appservice::SnapshotDTO> snap = snapshots_.Receive(Token(), &stop_);
      if (!snap) return;
      bool afterLoss = snap->Recovering || snap->State == vpn::ToString(vpn::StateError);
      bool blocked = afterLoss && hooks_.trafficBlocked(*snap);
      std::string want = TrayTooltipFor(snap->Recovering, blocked);
      if (want == shown) continue;
      facility_->SetTooltip(want);
      shown = std::move(want);
    }
  }

  void ClickLoop() {
    for (;;) {
      std::optional<int> item = clicks_.Receive(Token(), &stop_);
      if (!item) return;
      if (*item == quitItem_) {
        // The shell's shutdown hook then stops this tray and closes the service.
        ctx_->Quit();
        return;
      }
      if (*item == openItem_) {
        bringAppWindowToFront(ctx_, opts_.frontPause);
      } else if (*item == toggleItem_) {
        Toggle();
      }
    }
  }

  // Decided at the click; a connect can take a minute, so it runs on its
  // own task and the menu stays live.
  void Toggle() {
    std::function<void()> act = hooks_.decideToggle();
    if (!act) return;
    tasks_.Go(std::move(act));
  }

  const ShellContextPtr ctx_;
  const TrayHooks hooks_;
  const TrayOptions opts_;
  const std::unique_ptr<TrayFacility> facility_;
  Signal stop_;
  Signal done_;
  std::atomic<bool> stopped_{false};
  std::mutex mu;
  bool quitting_ = false;   // guarded by mu
  bool listening_ = false;  // guarded by mu
  Queue<int> clicks_{kPendingClicks, Overflow::DropNewest};
  Queue<std::string> notices_{kPendingNotices, Overflow::DropOldest};
  Queue<appservice::SnapshotDTO> snapshots_{kPendingSnapshots, Overflow::DropOldest};
  // Set by OnReady before the click task starts.
  int toggleItem_ = -1;
  int openItem_ = -1;
  int quitItem_ = -1;
  TaskGroup tasks_;  // the facility's loop, the click, status and notice tasks, toggles
};

}  // namespace

std::string TrayTooltipFor(bool recovering, bool blocked) {
  std::string tip(kTrayTooltip);
  if (recovering) {
    tip += ": " + std::string(blocked ? vpn::StatusRecoveringBlocked : vpn::StatusRecovering);
  } else if (blocked) {
    tip += ": " + std::string(vpn::StatusLostBlocked);
  }
  return tip;
}

StopFn startSystemTray(const ShellContextPtr& ctx, TrayHooks hooks) {
  return StartSystemTrayWith(ctx, std::move(hooks), TrayOptions{});
}

StopFn StartSystemTrayWith(const ShellContextPtr& ctx, TrayHooks hooks, TrayOptions opts) {
  {
    std::lock_guard lock(trayMu);
    if (trayRunning) return [] {};
    trayRunning = true;
  }
  auto facility = opts.newFacility ? opts.newFacility() : NewTrayFacility();
  if (!facility) {
    {
      std::lock_guard lock(trayMu);
      trayRunning = false;
    }
    ctx->LogWarning("tray unavailable: " + facility.error().Text());
    return [] {};
  }
  auto run = std::make_shared<TrayRun>(ctx, std::move(hooks), std::move(opts), std::move(*facility));
  run->Start();
  return [run] { run->Stop(); };
}

void bringAppWindowToFront(const ShellContextPtr& ctx, Duration pause) {
  for (int round = 0; round < 3; ++round) {
    ctx->WindowUnminimise();
    ctx->WindowShow();
    ctx->WindowCenter();
    // Cut short when the application quits meanwhile.
    ctx->Done().Sleep(pause);
  }
}

void setTrayIcon(const ShellContextPtr& ctx, TrayFacility& tray, std::span<const unsigned char> icon) {
  if (icon.empty()) {
    ctx->LogWarning("tray icon embed is empty");
    return;
  }
  tray.SetIconFromBytes(icon);
}

}  // namespace quarlo::app
