#include "core/coordinator.h"

#include "base/text.h"
#include "vpn/singbox/binary.h"
#include "vpn/singbox/network_policy.h"

namespace quarlo::core {
namespace {

constexpr int32_t kFailoverAfter = 3;
constexpr Duration kDefaultReconnectInterval = 10s;

std::shared_ptr<GuardKeeper> MakeGuard(const CoordinatorOptions& opts) {
  GuardKeeper::Factory factory = opts.newGuard;
  if (!factory) factory = [m = opts.manager] { return DefaultNetworkGuard(m); };
  return std::make_shared<GuardKeeper>(std::move(factory));
}

std::unique_ptr<vpn::Manager> MakeManager(CoordinatorOptions& opts, const std::shared_ptr<GuardKeeper>& guard) {
  if (opts.newManager) return opts.newManager();
  // Each new tunnel interface is let through before the start's checks run.
  auto previous = std::move(opts.manager.EngineStarted);
  opts.manager.EngineStarted = [guard, previous](const std::string& name) {
    guard->TunnelUp(name);
    if (previous) previous(name);
  };
  return vpn::singbox::NewManager(std::move(opts.manager));
}

// The stored link with the override applied: a matching subscription entry
// wins, else the link is rewritten; a link that cannot take the override is
// used as it is.
std::string LinkForOverride(std::string link, const std::vector<std::string>& list, const ServerOverride& o) {
  if (auto entry = pickSubscriptionURIForOverride(list, o)) return *entry;
  if (link.empty()) return link;
  auto applied = applyServerOverrideToVLESS(link, o);
  return applied ? *applied : link;
}

}  // namespace

std::unique_ptr<platform::NetworkGuard> DefaultNetworkGuard(const vpn::singbox::ManagerOptions& opts) {
  platform::NetworkGuardOptions o;
  o.mark = vpn::singbox::kEngineMark;
  for (std::string_view n : vpn::singbox::kDirectNetworks4) o.directNetworks.emplace_back(n);
  for (std::string_view n : vpn::singbox::kDirectNetworks6) o.directNetworks.emplace_back(n);
  // The engine the manager will start; without one nothing passes by its
  // executable (and the connect fails anyway).
  auto engine = opts.ProgramPath ? vpn::singbox::ResolveBinaryPathFor(*opts.ProgramPath)
                                 : vpn::singbox::resolveBinaryPath();
  if (engine) o.enginePath = *engine;
  return platform::NewNetworkGuard(std::move(o));
}

VPNCoordinator::VPNCoordinator(std::shared_ptr<api::APIClient> apiClient, std::shared_ptr<SharedSettings> settings,
                               ActivateResult activation, CoordinatorOptions opts)
    : apiClient(std::move(apiClient)),
      guard(MakeGuard(opts)),
      manager(MakeManager(opts, guard)),
      settings(std::move(settings)),
      activation(std::move(activation)) {}

std::shared_ptr<VPNCoordinator> NewVPNCoordinator(std::shared_ptr<api::APIClient> apiClient,
                                                  std::shared_ptr<SharedSettings> settings,
                                                  ActivateResult activation, CoordinatorOptions opts) {
  return std::make_shared<VPNCoordinator>(std::move(apiClient), std::move(settings), std::move(activation),
                                          std::move(opts));
}

Result<vpn::ConnectConfig> VPNCoordinator::buildConnectConfig(const Token& tok) {
  ActivateResult act;
  std::optional<ServerOverride> ov;
  {
    std::lock_guard lock(mu);
    act = activation;
    ov = override;
  }
  std::string link = TrimSpace(act.VLESSURI);
  std::vector<std::string> list = act.SubscriptionURIs;
  bool usable = ov && !TrimSpace(ov->Host).empty();

  if (!link.empty() || !list.empty()) {
    if (usable) link = LinkForOverride(std::move(link), list, *ov);
    if (link.empty()) link = TrimSpace(list.front());
  } else {
    // Only the access link is known: fetch the profile now, for the chosen
    // server when there is one.
    if (!apiClient) return Fail(std::string(kErrAPIClientNotConfigured));
    if (IsBlank(act.BaseURL) || IsBlank(act.Token)) return Fail(std::string(kErrAccessLinkMissing));
    std::string serverID = ov ? TrimSpace(ov->ServerID) : std::string();
    auto resp = !serverID.empty() ? apiClient->CheckConfigForServer(tok, act.BaseURL, act.Token, ov->ServerID)
                                  : apiClient->CheckConfig(tok, act.BaseURL, act.Token);
    if (!resp) return Fail(resp.error());

    link = TrimSpace(resp->VLESSURI);
    if (link.empty() && !resp->SubscriptionURIs.empty()) link = TrimSpace(resp->SubscriptionURIs.front());
    if (link.empty()) {
      auto built = buildVLESSURIFromStructuredPayload(&*resp);
      if (!built) return Fail(std::string(kErrEmptyVLESSURI));
      link = *built;
    }
    if (usable) link = LinkForOverride(std::move(link), resp->SubscriptionURIs, *ov);
    if (!resp->SubscriptionURIs.empty()) list = resp->SubscriptionURIs;

    std::lock_guard lock(mu);
    activation.VLESSURI = link;
    if (!resp->SubscriptionURIs.empty()) activation.SubscriptionURIs = resp->SubscriptionURIs;
    activation.ServerName = TrimSpace(resp->ServerName);
    activation.Region = TrimSpace(resp->Region);
    activation.DeviceID = TrimSpace(resp->DeviceID);
  }

  vpn::ConnectConfig cfg;
  cfg.VLESSURI = link;
  // Any override pins the server, so there is nothing to fail over to.
  cfg.FailoverVLESSURIs = buildFailoverURIs(link, list, !ov.has_value());
  cfg.FailoverAfter = kFailoverAfter;
  cfg.ReconnectInterval = kDefaultReconnectInterval;
  if (settings) {
    quarlo::settings::Settings s = settings->Get();
    cfg.AutoReconnect = s.Connection.AutoReconnect;
    cfg.LivenessChecks = !s.Connection.DisableLivenessChecks;
    if (s.Connection.ReconnectIntervalSecs > 0) {
      cfg.ReconnectInterval = std::chrono::seconds(s.Connection.ReconnectIntervalSecs);
    }
  }
  cfg.TrafficMode = "full";
  return cfg;
}

bool VPNCoordinator::BlockingWanted() const {
  return !settings || !settings->Get().Connection.DisableTrafficBlocking;
}

Error VPNCoordinator::Connect(const Token& tok) {
  auto cfg = buildConnectConfig(tok);
  if (!cfg) return cfg.error();
  {
    std::lock_guard lock(mu);
    wantConnected = true;
  }
  // The block is up before the engine starts and stays until the user
  // disconnects; a guard that cannot be raised leaves the connect to go on
  // without it (the status says why).
  uint64_t ticket = 0;
  if (BlockingWanted()) {
    guard->Hold(ticket);
  } else {
    guard->Release();
  }
  Error err = manager->Connect(tok, *cfg);
  if (err && ticket != 0) {
    // A connect the manager did not take (a disconnect under way), or one a
    // disconnect cut short, leaves no wish to be connected behind it.
    vpn::ConnectionState state = manager->Snapshot().State;
    if (state == vpn::StateDisconnected || state == vpn::StateDisconnecting) {
      {
        std::lock_guard lock(mu);
        wantConnected = false;
      }
      guard->ReleaseIf(ticket);
    }
  }
  return err;
}

Error VPNCoordinator::Disconnect(const Token& tok) {
  // The network comes back as soon as the user asks for it, also when the
  // engine takes a while to stop.
  {
    std::lock_guard lock(mu);
    wantConnected = false;
  }
  guard->Release();
  Error err = manager->Disconnect(tok);
  if (Is(err, vpn::ErrNotConnected)) return Error();
  return err;
}

Error VPNCoordinator::Toggle(const Token& tok) {
  switch (manager->Snapshot().State) {
    case vpn::StateConnected:
    case vpn::StateConnecting:
    case vpn::StateDisconnecting:
      return Disconnect(tok);
    default:
      return Connect(tok);
  }
}

vpn::Snapshot VPNCoordinator::Snapshot() const { return manager->Snapshot(); }

std::shared_ptr<vpn::SnapshotQueue> VPNCoordinator::Events() { return manager->Events(); }

void VPNCoordinator::CheckLiveness(std::string_view why) { manager->CheckLiveness(why); }

bool VPNCoordinator::Recovering() const { return manager->Recovering(); }

GuardStatus VPNCoordinator::Guard() const { return guard->Status(); }

void VPNCoordinator::SetTrafficBlocking(bool enabled) {
  bool connected;
  {
    std::lock_guard lock(mu);
    connected = wantConnected;
  }
  if (!enabled) {
    guard->Release();
  } else if (connected) {
    uint64_t ticket = 0;
    guard->Hold(ticket);
    // A disconnect meanwhile has the last word.
    std::lock_guard lock(mu);
    connected = wantConnected;
    if (!connected) guard->ReleaseIf(ticket);
  }
}

ActivateResult VPNCoordinator::Activation() const {
  std::lock_guard lock(mu);
  return activation;
}

void VPNCoordinator::SetServerOverride(std::optional<ServerOverride> o) {
  std::lock_guard lock(mu);
  override = std::move(o);
}

Error VPNCoordinator::Close() {
  {
    std::lock_guard lock(mu);
    wantConnected = false;
  }
  guard->Release();
  return manager->Close();
}

}  // namespace quarlo::core
