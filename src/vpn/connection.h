// The connection model every layer shares: the state of the tunnel, the
// snapshot published on each change, the connect request and the interface
// of the connection manager. Types only; the engine manager holds the
// behaviour.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/token.h"

namespace quarlo::vpn {

// The five states. Their texts travel verbatim to the front end.
enum class ConnectionState : uint8_t {
  Disconnected,   // no engine runs; initial state
  Connecting,     // a connect request is starting the engine
  Connected,      // the engine runs and its control port answered
  Disconnecting,  // a disconnect request is stopping the engine
  Error,          // the last start failed or the engine was lost; a reconnect may be pending
};

inline constexpr ConnectionState StateDisconnected = ConnectionState::Disconnected;
inline constexpr ConnectionState StateConnecting = ConnectionState::Connecting;
inline constexpr ConnectionState StateConnected = ConnectionState::Connected;
inline constexpr ConnectionState StateDisconnecting = ConnectionState::Disconnecting;
inline constexpr ConnectionState StateError = ConnectionState::Error;

// "disconnected", "connecting", "connected", "disconnecting" or "error".
std::string_view ToString(ConnectionState s);

// Status texts that go with the states. Failures add "[code] sentence" after
// the two prefixes (see classifyAndFormatFailure).
inline constexpr std::string_view StatusDisconnected = "Disconnected";
inline constexpr std::string_view StatusDisconnectedCheckFailed = "Disconnected (network check failed)";
inline constexpr std::string_view StatusConnecting = "Выстраиваем туннель...";
inline constexpr std::string_view StatusConnected = "Подключено";
inline constexpr std::string_view StatusDisconnecting = "Disconnecting...";
inline constexpr std::string_view StatusConnectionFailedPrefix = "Connection failed: ";
inline constexpr std::string_view StatusConnectionLostPrefix = "Connection lost: ";
inline constexpr std::string_view StatusRuntimeAPIUnavailable =
    "Connection lost: [runtime_api_unavailable] Local sing-box API stopped responding.";
// The engine runs but the liveness checks found no way through the tunnel.
inline constexpr std::string_view StatusTunnelUnreachable =
    "Connection lost: [tunnel_unreachable] Traffic no longer passes through the tunnel.";
// What the window and the tray show while the manager brings a lost tunnel
// back by itself (Snapshot::Recovering).
inline constexpr std::string_view StatusRecovering = "Восстанавливаем соединение...";
// The same while the network guard blocks all traffic outside the tunnel,
// and what they show when the tunnel was lost (or could not be built) and
// nothing brings it back by itself: the guard holds until the user connects
// again or disconnects.
inline constexpr std::string_view StatusRecoveringBlocked =
    "Восстанавливаем соединение... Трафик заблокирован до восстановления";
inline constexpr std::string_view StatusLostBlocked =
    "Соединение потеряно. Трафик заблокирован, пока вы не подключитесь снова или не отключите VPN";

struct TrafficStats {
  double UploadBytesPerSec = 0;    // current rate
  double DownloadBytesPerSec = 0;  // current rate
  int64_t TotalUploadBytes = 0;    // since the engine started
  int64_t TotalDownloadBytes = 0;  // since the engine started
};

struct Snapshot {
  ConnectionState State = StateDisconnected;
  TrafficStats Traffic;
  std::string StatusText;
  std::chrono::system_clock::time_point UpdatedAt;  // time of the last change
  // The manager brings a lost tunnel back by itself (Manager::Recovering as
  // it was when this snapshot was published); State and StatusText keep
  // their ordinary values meanwhile.
  bool Recovering = false;
};

struct ConnectConfig {
  std::string VLESSURI;                        // primary share link; must not be blank
  std::vector<std::string> FailoverVLESSURIs;  // further links for the reconnect loop
  int32_t FailoverAfter = 0;                   // failed attempts per link before switching; <= 0 means 3
  bool AutoReconnect = false;
  Duration ReconnectInterval{0};  // back-off base; <= 0 means 10s, under 2s becomes 2s
  std::string TrafficMode;        // compared case-insensitively with "full"
  // Whether the manager checks, while connected, that traffic still flows
  // through the tunnel, and treats a dead tunnel like a lost engine.
  bool LivenessChecks = true;
};

// Capacity of a manager's event queue; when full the oldest snapshot goes.
inline constexpr size_t EventQueueCapacity = 32;
using SnapshotQueue = Queue<Snapshot>;

extern const Error ErrAlreadyConnected;  // "vpn is already connected"
extern const Error ErrNotConnected;      // "vpn is not connected"

// The connection manager. The engine manager is the one implementation; the
// interface lets the coordinator and the service be tested against fakes.
class Manager {
 public:
  virtual ~Manager() = default;

  // Stops any tunnel, then ends the event queue. Idempotent; always succeeds.
  virtual Error Close() = 0;
  // Starts a tunnel. `tok` is consulted only between start-up attempts.
  // Returns once the engine is up or the start has definitively failed.
  virtual Error Connect(const Token& tok, const ConnectConfig& cfg) = 0;
  // Stops the tunnel; returns once the engine exited and "disconnected" was
  // published, or earlier with the token's error.
  virtual Error Disconnect(const Token& tok) = 0;
  // The receiving end of the event queue. Shared so that a consumer may
  // outlive the manager and still see the end of the stream.
  virtual std::shared_ptr<SnapshotQueue> Events() = 0;
  // A copy of the current snapshot.
  virtual vpn::Snapshot Snapshot() const = 0;
  // Asks for a check, now, that traffic still flows through the tunnel: the
  // machine resumed or its network changed. `why` goes to the log. Returns
  // at once; does nothing unless connected.
  virtual void CheckLiveness(std::string_view why) { (void)why; }
  // Whether the manager is bringing a lost tunnel back by itself: from the
  // loss (published together with its "error") until the tunnel is up
  // again, a Disconnect, Close, or a connect without auto-reconnect. The
  // snapshots meanwhile keep their ordinary states and texts.
  virtual bool Recovering() const { return false; }
};

}  // namespace quarlo::vpn
