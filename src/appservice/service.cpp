/*
 * Implements the service the front end calls. It owns the activation, the settings, the server
 * selection and one VPN coordinator, and rebuilds that coordinator whenever the activation, the
 * traffic mode or a reset changes what it was built from. Each rebuild also restarts a forwarder
 * task that copies the coordinator's snapshots into the service's own bounded queue, which
 * outlives every coordinator. Calls that reach the coordinator copy its pointer under mu and then
 * run without the lock, the long ones under a time budget. It also finds and tails the tunnel log.
 */
#include "appservice/service.h"

#include <algorithm>
#include <fstream>

#include "base/text.h"
#include "platform/paths.h"
#include "settings/activation.h"
#include "vpn/singbox/runtime_log.h"

namespace quarlo::appservice {
namespace {

constexpr Duration kActivationBudget = 12s;
constexpr Duration kOverrideBudget = 3s;
constexpr Duration kConnectBudget = 60s;
constexpr Duration kDisconnectBudget = 12s;
constexpr Duration kServersHTTPLimit = 9s;
// Log tail sizes in bytes: 64 KiB when the caller names none, and never more than 512 KiB.
constexpr int64_t kDefaultLogTail = 65536;
constexpr int64_t kMaxLogTail = 524288;

// Cancels a budget token on every way out.
struct Budget {
  // Built from a fresh root token, so the budget does not inherit any caller's cancellation.
  explicit Budget(Duration d) : tok(Token::WithTimeout(Token(), d)) {}
  ~Budget() { tok.Cancel(); }
  Token tok;
};

ServiceOptions Prepare(ServiceOptions o) {
  // The engine writes its runtime files beside the settings, where a reset
  // removes them again.
  if (o.manager.RuntimeDir.empty()) {
    // When the store gives no directory, the field stays empty and RuntimeLogPath falls back to
    // the engine's default location.
    if (auto dir = settings::RuntimeDir(o.store)) o.manager.RuntimeDir = *dir;
  }
  return o;
}

ServerSelectionDTO AutoSelection() { return ServerSelectionDTO{"auto", ""}; }

}  // namespace

Result<std::shared_ptr<api::WebClient>> newHTTPClient() {
  api::WebClientOptions o;
  o.timeout = kServersHTTPLimit;
  return api::NewWebClient(std::move(o));
}

Service::Service(ServiceOptions o)
    : opts(Prepare(std::move(o))),
      apiClient(opts.apiClient ? opts.apiClient : api::NewHTTPClient()),
      httpClient(newHTTPClient().value_or(nullptr)),
      events(std::make_shared<Queue<vpn::Snapshot>>(kEventQueueCapacity, Overflow::DropNewest)),
      settings(std::make_shared<core::SharedSettings>(quarlo::settings::LoadOrDefault(opts.store))) {
  // A damaged or foreign activation file is the same as none.
  if (auto stored = quarlo::settings::LoadActivation(opts.store)) activation = *stored;
  // The selection always starts as auto and is not read from the store.
  selection = AutoSelection();
  // ReplaceCoordinatorLocked expects mu held, even during construction.
  std::lock_guard lock(mu);
  ReplaceCoordinatorLocked();
}

Service::~Service() { Close(); }

std::shared_ptr<Service> NewService(ServiceOptions opts) { return std::make_shared<Service>(std::move(opts)); }

void Service::ReplaceCoordinatorLocked() {
  core::CoordinatorOptions co;
  co.manager = opts.manager;
  co.newManager = opts.newManager;
  co.newGuard = opts.newGuard;
  // The coordinator is built from the current activation and settings, so it has to be rebuilt
  // after either changes.
  setCoordinatorLocked(core::NewVPNCoordinator(apiClient, settings, activation, std::move(co)));
}

void Service::setCoordinatorLocked(std::shared_ptr<core::VPNCoordinator> next) {
  // The old forwarder is signalled before the join; otherwise Wait would block until the old queue
  // ended.
  if (stopCh) {
    stopCh->Fire();
    stopCh.reset();
  }
  // The retired task touches only its queues; join it before its coordinator
  // goes.
  forwarders.Wait();
  if (coord) coord->Close();

  coord = std::move(next);
  Signal stop;
  stopCh = stop;
  std::shared_ptr<vpn::SnapshotQueue> source = coord->Events();
  // With no event queue, no forwarder runs, but stopCh is still set for the next rebuild or Close
  // to fire.
  if (!source) return;
  forwarders.Go([source, stop, sink = events] {
    for (;;) {
      std::optional<vpn::Snapshot> s = source->Receive(Token(), &stop);
      if (!s) return;  // stopped, or the manager's queue ended
      // Never wait for the consumer: when 64 are unread this one is dropped.
      sink->Offer(std::move(*s));
    }
  });
}

Error Service::SetTrafficMode(std::string_view) {
  std::lock_guard lock(mu);
  settings->Update([](quarlo::settings::Settings& s) { s.Connection.TrafficMode = quarlo::settings::TrafficModeFull; });
  ReplaceCoordinatorLocked();
  return Error();
}

bool Service::GetLivenessChecks() { return !settings->Get().Connection.DisableLivenessChecks; }

Error Service::SaveSetting(const std::function<void(quarlo::settings::Settings&)>& change) {
  // The store is written first, and the shared settings change only when that succeeds, so a
  // failed save leaves both as they were.
  if (Error err = quarlo::settings::Update(
          [&](quarlo::settings::Settings& s) {
            change(s);
            return true;
          },
          opts.store)) {
    return err;
  }
  settings->Update(change);
  return Error();
}

Error Service::SetLivenessChecks(bool enabled) {
  return SaveSetting([enabled](quarlo::settings::Settings& s) { s.Connection.DisableLivenessChecks = !enabled; });
}

bool Service::GetAutoReconnect() { return settings->Get().Connection.AutoReconnect; }

Error Service::SetAutoReconnect(bool enabled) {
  return SaveSetting([enabled](quarlo::settings::Settings& s) { s.Connection.AutoReconnect = enabled; });
}

bool Service::GetTrafficBlocking() { return !settings->Get().Connection.DisableTrafficBlocking; }

Error Service::SetTrafficBlocking(bool enabled) {
  if (Error err = SaveSetting([enabled](quarlo::settings::Settings& s) { s.Connection.DisableTrafficBlocking = !enabled; })) {
    return err;
  }
  // The running coordinator is told directly instead of being rebuilt.
  std::shared_ptr<core::VPNCoordinator> c;
  {
    std::lock_guard lock(mu);
    c = coord;
  }
  c->SetTrafficBlocking(enabled);
  return Error();
}

NetworkGuardDTO Service::GetNetworkGuard() {
  std::shared_ptr<core::VPNCoordinator> c;
  {
    std::lock_guard lock(mu);
    c = coord;
  }
  core::GuardStatus g = c->Guard();
  return NetworkGuardDTO{g.Holding, g.Problem};
}

Result<ActivationDTO> Service::ActivateAccess(std::string_view input) {
  // The budget ends before mu is taken, so other locked calls never wait on the network exchange
  // of an activation.
  core::ActivateOutcome out;
  {
    Budget b(kActivationBudget);
    out = core::ActivateAccess(b.tok, apiClient, input);
  }
  if (!out.ok) return Fail(out.message);

  std::lock_guard lock(mu);
  // The new activation replaces the old one only on success, and the coordinator is rebuilt from
  // it.
  activation = out.result;
  ReplaceCoordinatorLocked();
  // A failed save still leaves the activation in use for this run.
  quarlo::settings::SaveActivation(activation, opts.store);
  return ActivationDTO{true, activation.DeviceID, activation.BaseURL, activation.Token};
}

Error Service::Connect() {
  std::string mode, serverID;
  std::shared_ptr<core::VPNCoordinator> c;
  {
    std::lock_guard lock(mu);
    mode = selection.Mode;
    serverID = selection.ServerID;
    c = coord;
  }
  std::optional<core::ServerOverride> ov;
  {
    // Server resolution has its own 3 s budget, separate from the 60 s connect budget.
    Budget b(kOverrideBudget);
    auto resolved = resolveConnectOverride(b.tok, mode, serverID);
    // A resolve error, such as an unknown manual server, returns before the coordinator is
    // touched.
    if (!resolved) return resolved.error();
    ov = std::move(*resolved);
  }
  c->SetServerOverride(std::move(ov));
  Budget b(kConnectBudget);
  return c->Connect(b.tok);
}

Error Service::Disconnect() {
  std::shared_ptr<core::VPNCoordinator> c;
  {
    std::lock_guard lock(mu);
    c = coord;
  }
  Budget b(kDisconnectBudget);
  Error err = c->Disconnect(b.tok);
  // Disconnecting while not connected counts as success.
  if (Is(err, vpn::ErrNotConnected)) return Error();
  return err;
}

SnapshotDTO Service::GetSnapshot() {
  std::shared_ptr<core::VPNCoordinator> c;
  {
    std::lock_guard lock(mu);
    c = coord;
  }
  return mapSnapshot(c->Snapshot());
}

void Service::CheckLiveness(std::string_view why) {
  std::shared_ptr<core::VPNCoordinator> c;
  {
    std::lock_guard lock(mu);
    c = coord;
  }
  c->CheckLiveness(why);
}

bool Service::GetRecovering() {
  std::shared_ptr<core::VPNCoordinator> c;
  {
    std::lock_guard lock(mu);
    c = coord;
  }
  return c->Recovering();
}

Result<std::string> Service::RuntimeLogPath() const {
  if (opts.manager.RuntimeDir.empty()) return vpn::singbox::RuntimeLogPath();
  return platform::JoinPath(opts.manager.RuntimeDir, vpn::singbox::kTunnelLogFileName);
}

std::string Service::GetRuntimeLogPath() {
  // With a runtime directory, the log file is created there and its path is computed below;
  // otherwise the engine's ensured file is used when its path is not blank.
  if (!opts.manager.RuntimeDir.empty()) {
    // Created (owner-only) so that it can be opened at once.
    if (auto f = vpn::singbox::OpenTunnelLogFileIn(opts.manager.RuntimeDir)) (*f)->Close();
  } else if (auto p = vpn::singbox::EnsureRuntimeLogFile(); p && !IsBlank(*p)) {
    return *p;
  }
  auto p = RuntimeLogPath();
  return p ? *p : std::string();
}

std::string ReadLogTail(const std::string& path, int64_t maxBytes) {
  // Zero or less asks for the default 64 KiB, and larger requests are cut to 512 KiB.
  int64_t limit = maxBytes <= 0 ? kDefaultLogTail : std::min(maxBytes, kMaxLogTail);
  if (IsBlank(path)) return "";
  std::ifstream in(platform::PathFromUTF8(path), std::ios::binary);
  if (!in) return "";
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (!in || size <= 0) return "";
  // A 200000-byte log with the default limit is read from offset 134464.
  std::streamoff start = size > limit ? size - limit : 0;
  in.seekg(start, std::ios::beg);
  if (!in) return "";
  std::string buf(static_cast<size_t>(std::min<std::streamoff>(limit, size - start)), '\0');
  in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  if (in.bad()) return "";
  // Shrinks the buffer to what was actually read, in case the file got shorter after its size was
  // taken.
  buf.resize(static_cast<size_t>(in.gcount()));
  if (start > 0) {
    // The window may begin inside a line: start at the next one, unless the
    // only line feed is the window's last byte.
    size_t nl = buf.find('\n');
    if (nl != std::string::npos && nl + 1 != buf.size()) buf.erase(0, nl + 1);
  }
  return buf;
}

std::string Service::GetRuntimeLogTail(int64_t maxBytes) {
  auto p = RuntimeLogPath();
  if (!p) return "";
  return ReadLogTail(*p, maxBytes);
}

ActivationDTO Service::GetActivation() {
  std::lock_guard lock(mu);
  // Any one of the URI, the token or the device ID marks access as active.
  bool active = !activation.VLESSURI.empty() || !activation.Token.empty() || !activation.DeviceID.empty();
  return ActivationDTO{active, activation.DeviceID, activation.BaseURL, activation.Token};
}

Error Service::ResetKey() {
  Disconnect();
  // The store is cleared first; when that fails, the activation, selection and server cache in
  // memory stay as they were.
  auto [defaults, err] = quarlo::settings::Clear(opts.store);
  if (err) return err;
  quarlo::settings::ClearActivation(opts.store);

  std::lock_guard lock(mu);
  settings->Set(defaults);
  activation = core::ActivateResult{};
  selection = AutoSelection();
  // The cached server list and its time stamp are dropped together.
  servers.clear();
  serversAt.reset();
  ReplaceCoordinatorLocked();
  return Error();
}

Error Service::Close() {
  // Fires and joins the forwarder as a rebuild does, then closes the coordinator.
  std::lock_guard lock(mu);
  if (stopCh) {
    stopCh->Fire();
    stopCh.reset();
  }
  forwarders.Wait();
  if (coord) return coord->Close();
  return Error();
}

}  // namespace quarlo::appservice
