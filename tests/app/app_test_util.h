// Shared pieces of the app tests: a temporary folder, a fake application
// service, a recording shell context and a raw HTTP client for loopback.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/launch/shell.h"
#include "appservice/service_api.h"
#include "base/queue.h"
#include "base/text.h"
#include "base/token.h"
#include "net/dial.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "support/temp_folder.h"

namespace quarlo::app::testing {

using testsupport::TempFolder;

// Records every call; each result can be set per test.
class FakeService : public appservice::ServiceAPI {
 public:
  // The queue Events() hands out. Tests Offer snapshots into it to reach whatever reads the
  // service's events. It is built with 64 and the DropNewest overflow rule.
  std::shared_ptr<vpn::SnapshotQueue> events = std::make_shared<vpn::SnapshotQueue>(64, Overflow::DropNewest);

  // Canned results: each override below returns its field as it stands at the moment of the call,
  // so a test assigns a field before the call that should see it.
  Result<appservice::ActivationDTO> activateResult = appservice::ActivationDTO{true, "dev", "https://b", "tok"};
  // An Error that tests false means success; setting one makes the matching method return it.
  Error connectErr, disconnectErr, resetErr, closeErr, setLivenessErr, setAutoReconnectErr;
  // Returned by GetSnapshot under mu. SetSnapshot rewrites only its state, text and Recovering
  // flag.
  appservice::SnapshotDTO snapshot{"connected", "Подключено", 1.5, 2.5, 10, 20, 1700000000123};
  std::string logPath = "/tmp/tunnel.log";
  appservice::ActivationDTO activation{};
  Result<std::vector<appservice::ServerDTO>> servers = std::vector<appservice::ServerDTO>{};
  appservice::ServerSelectionDTO selection{"auto", ""};
  Result<appservice::ServerSelectionDTO> setSelectionResult = appservice::ServerSelectionDTO{"manual", "s1"};

  Signal connected;  // fires on the first Connect

  // Returns a copy taken under the lock, so a test can inspect it while other threads keep
  // recording.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu);
    return calls_;
  }
  // Matches by prefix. With calls {"Connect", "CheckLiveness(x)", "Connect"}, Count("Connect") is
  // 2 and Count("C") is 3.
  size_t Count(std::string_view prefix) const {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& c : calls_) n += HasPrefix(c, prefix) ? 1 : 0;
    return n;
  }

  std::shared_ptr<vpn::SnapshotQueue> Events() const override { return events; }
  // The mode is part of the record, so a test sees which mode actually reached the service; this
  // always succeeds.
  Error SetTrafficMode(std::string_view mode) override {
    Record("SetTrafficMode(" + std::string(mode) + ")");
    return {};
  }
  Result<appservice::ActivationDTO> ActivateAccess(std::string_view link) override {
    Record("ActivateAccess(" + std::string(link) + ")");
    return activateResult;
  }
  // Fires before returning connectErr, so a waiter on connected sees the call even when it fails.
  Error Connect() override {
    Record("Connect");
    connected.Fire();
    return connectErr;
  }
  Error Disconnect() override {
    Record("Disconnect");
    return disconnectErr;
  }
  // Record takes mu itself, so the getters lock only after it returns; holding the non-recursive
  // std::mutex around Record would deadlock.
  appservice::SnapshotDTO GetSnapshot() override {
    Record("GetSnapshot");
    std::lock_guard lock(mu);
    return snapshot;
  }
  // For a snapshot that changes while something reads it.
  void SetSnapshot(std::string state, std::string statusText, bool recovering = false) {
    // Writes both snapshot.Recovering and recovering_, so GetSnapshot and GetRecovering agree.
    std::lock_guard lock(mu);
    snapshot.State = std::move(state);
    snapshot.StatusText = std::move(statusText);
    snapshot.Recovering = recovering;
    recovering_ = recovering;
  }
  bool GetRecovering() override {
    Record("GetRecovering");
    std::lock_guard lock(mu);
    return recovering_;
  }
  bool GetLivenessChecks() override {
    Record("GetLivenessChecks");
    std::lock_guard lock(mu);
    return livenessChecks_;
  }
  // The call is recorded even when it fails; on setLivenessErr the stored flag is kept, so
  // GetLivenessChecks still reads the old value.
  Error SetLivenessChecks(bool enabled) override {
    Record(std::string("SetLivenessChecks(") + (enabled ? "true" : "false") + ")");
    std::lock_guard lock(mu);
    if (setLivenessErr) return setLivenessErr;
    livenessChecks_ = enabled;
    return {};
  }
  bool GetTrafficBlocking() override {
    Record("GetTrafficBlocking");
    std::lock_guard lock(mu);
    return trafficBlocking_;
  }
  // Has no error field of its own: it always stores the value and succeeds.
  Error SetTrafficBlocking(bool enabled) override {
    Record(std::string("SetTrafficBlocking(") + (enabled ? "true" : "false") + ")");
    std::lock_guard lock(mu);
    trafficBlocking_ = enabled;
    return {};
  }
  appservice::NetworkGuardDTO GetNetworkGuard() override {
    Record("GetNetworkGuard");
    std::lock_guard lock(mu);
    return guard_;
  }
  void SetNetworkGuard(appservice::NetworkGuardDTO g) {
    std::lock_guard lock(mu);
    guard_ = std::move(g);
  }
  bool GetAutoReconnect() override {
    Record("GetAutoReconnect");
    std::lock_guard lock(mu);
    return autoReconnect_;
  }
  // Like SetLivenessChecks: recorded always, stored only when setAutoReconnectErr is empty.
  Error SetAutoReconnect(bool enabled) override {
    Record(std::string("SetAutoReconnect(") + (enabled ? "true" : "false") + ")");
    std::lock_guard lock(mu);
    if (setAutoReconnectErr) return setAutoReconnectErr;
    autoReconnect_ = enabled;
    return {};
  }
  std::string GetRuntimeLogPath() override {
    Record("GetRuntimeLogPath");
    return logPath;
  }
  // The text is fixed whatever maxBytes is; the size shows only in the record, e.g.
  // "GetRuntimeLogTail(4096)".
  std::string GetRuntimeLogTail(int64_t maxBytes) override {
    Record("GetRuntimeLogTail(" + std::to_string(maxBytes) + ")");
    return "tail";
  }
  appservice::ActivationDTO GetActivation() override {
    Record("GetActivation");
    return activation;
  }
  // The reason is recorded verbatim, so tests match the full text.
  void CheckLiveness(std::string_view why) override { Record("CheckLiveness(" + std::string(why) + ")"); }
  Error ResetKey() override {
    Record("ResetKey");
    return resetErr;
  }
  Error Close() override {
    Record("Close");
    return closeErr;
  }
  Result<std::vector<appservice::ServerDTO>> GetServers() override {
    Record("GetServers");
    return servers;
  }
  appservice::ServerSelectionDTO GetServerSelection() override {
    Record("GetServerSelection");
    return selection;
  }
  Result<appservice::ServerSelectionDTO> SetServerSelection(std::string_view mode, std::string_view id) override {
    Record("SetServerSelection(" + std::string(mode) + "," + std::string(id) + ")");
    return setSelectionResult;
  }

 private:
  // The only place that appends to calls_, so the log keeps calls in the order they took mu.
  void Record(std::string call) {
    std::lock_guard lock(mu);
    calls_.push_back(std::move(call));
  }
  // Guards calls_, the private flags, guard_ and snapshot. It is mutable so the const readers can
  // lock. The public result fields other than snapshot are read without it.
  mutable std::mutex mu;
  std::vector<std::string> calls_;
  // Start values: liveness checks and traffic blocking on, recovery and auto-reconnect off.
  bool recovering_ = false;
  bool livenessChecks_ = true;
  bool trafficBlocking_ = true;
  appservice::NetworkGuardDTO guard_;
  bool autoReconnect_ = false;
};

// A shell context that records what the backend does with it.
class FakeContext : public ShellContext {
 public:
  // One EmitEvent call, with the name copied out of the string_view.
  struct Emitted {
    std::string name;
    json payload;
  };

  const Token& Done() const override { return done_; }
  // Notifies after pushing under the lock, so a WaitFor predicate that wakes up sees the new
  // event.
  void EmitEvent(std::string_view name, const json& payload) override {
    std::lock_guard lock(mu);
    events_.push_back({std::string(name), payload});
    cv_.notify_all();
  }
  void LogWarning(std::string_view text) override { Push(warnings_, text); }
  void WindowUnminimise() override { Push(window_, "unminimise"); }
  void WindowShow() override { Push(window_, "show"); }
  void WindowCenter() override { Push(window_, "center"); }
  // Cancelling done_ is what Done() watchers see as the shell ending.
  void Quit() override { done_.Cancel(); }
  // As the shell does: the latest sentence waits for a listener.
  void TellUser(std::string_view sentence) override {
    // The listener runs while mu is held, so it must not call back into this context. With no
    // listener, only the latest sentence is kept.
    std::lock_guard lock(mu);
    if (userListener_) {
      userListener_(sentence);
    } else {
      pendingForUser_ = std::string(sentence);
    }
  }
  // A pending sentence is delivered once to the new listener and then cleared. Setting an empty
  // listener leaves it pending.
  void SetUserListener(std::function<void(std::string_view)> listener) override {
    std::lock_guard lock(mu);
    userListener_ = std::move(listener);
    if (userListener_ && pendingForUser_) {
      userListener_(*pendingForUser_);
      pendingForUser_.reset();
    }
  }
  bool HasUserListener() const {
    std::lock_guard lock(mu);
    return static_cast<bool>(userListener_);
  }

  std::vector<Emitted> Events() const {
    std::lock_guard lock(mu);
    return events_;
  }
  // Filters a copy from Events, so no lock is held while filtering.
  std::vector<Emitted> Named(std::string_view name) const {
    std::vector<Emitted> out;
    for (auto& e : Events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  // Waits until at least `n` events named `name` arrived.
  bool WaitFor(std::string_view name, size_t n, Duration limit = 10s) {
    // The predicate counts matching events already present before any wait. It returns false if
    // the limit passes before n have arrived.
    std::unique_lock lock(mu);
    return cv_.wait_for(lock, limit, [&] {
      size_t k = 0;
      for (auto& e : events_) k += e.name == name ? 1 : 0;
      return k >= n;
    });
  }
  std::vector<std::string> Warnings() const {
    std::lock_guard lock(mu);
    return warnings_;
  }
  std::vector<std::string> Window() const {
    std::lock_guard lock(mu);
    return window_;
  }

 private:
  // Warnings and window actions share the one mutex with the events.
  void Push(std::vector<std::string>& v, std::string_view s) {
    std::lock_guard lock(mu);
    v.emplace_back(s);
  }
  mutable std::mutex mu;
  std::condition_variable cv_;
  std::vector<Emitted> events_;
  std::vector<std::string> warnings_;
  std::vector<std::string> window_;
  // Derived from a fresh Token and cancelled only by Quit.
  Token done_ = Token::WithCancel(Token());
  std::function<void(std::string_view)> userListener_;  // guarded by mu
  std::optional<std::string> pendingForUser_;           // guarded by mu
};

// ---- raw HTTP on loopback ----

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string body;
  // Expects a lower-cased name, since ParseResponse stores names that way; an absent header gives
  // "".
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Splits at the first blank line. The status comes from characters 9 to 11, e.g. "HTTP/1.1 200 OK"
// gives 200, hence the 12-character minimum. Header lines with no colon are skipped, and a
// repeated header keeps its last value. The body is everything after the blank line, not decoded.
inline std::optional<RawResponse> ParseResponse(const std::string& raw) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  RawResponse r;
  auto lines = Split(raw.substr(0, end), "\r\n");
  if (lines.empty() || lines[0].size() < 12) return std::nullopt;
  r.status = std::stoi(lines[0].substr(9, 3));
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    r.headers[ToLowerASCII(lines[i].substr(0, colon))] = TrimSpace(lines[i].substr(colon + 1));
  }
  r.body = raw.substr(end + 4);
  return r;
}

// Sends `request` as is and reads until the server closes the connection.
inline std::optional<RawResponse> RawExchange(uint16_t port, const std::string& request, Duration limit = 10s) {
  // Each failure adds a non-fatal test failure and returns nothing, so the calling test goes on.
  auto conn = net::DialTCP("127.0.0.1:" + std::to_string(port), limit);
  if (!conn) {
    ADD_FAILURE() << conn.error().Text();
    return std::nullopt;
  }
  if (Error err = (*conn)->WriteAll(request, limit)) {
    ADD_FAILURE() << err.Text();
    return std::nullopt;
  }
  std::string raw;
  // One deadline covers the whole read; each ReadSome gets only the time that remains.
  auto deadline = SteadyClock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<Duration>(deadline - SteadyClock::now());
    if (left <= Duration::zero()) {
      ADD_FAILURE() << "no end of response within the limit";
      return std::nullopt;
    }
    auto chunk = (*conn)->ReadSome(65536, left);
    // An empty chunk or a read error ends the loop as if the server had closed, and what arrived
    // so far is still parsed.
    if (!chunk || chunk->empty()) break;
    raw += *chunk;
  }
  // Nothing is returned if no blank line ever arrived.
  return ParseResponse(raw);
}

struct RequestSpec {
  std::string method = "GET";
  std::string target = "/";
  std::string host{};  // empty: 127.0.0.1:<port>; "-" leaves it out
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
};

inline std::string BuildRequest(uint16_t port, const RequestSpec& s) {
  std::string out = s.method + " " + s.target + " HTTP/1.1\r\n";
  if (s.host != "-") out += "Host: " + (s.host.empty() ? "127.0.0.1:" + std::to_string(port) : s.host) + "\r\n";
  for (const auto& [k, v] : s.headers) out += k + ": " + v + "\r\n";
  if (!s.body.empty() || s.method == "POST") out += "Content-Length: " + std::to_string(s.body.size()) + "\r\n";
  out += "\r\n" + s.body;
  return out;
}

// The ticket in a start address ("http://127.0.0.1:1/?t=<ticket>").
inline std::string TicketOf(const std::string& startURL) {
  // Everything after "/?t=" to the end of the address, including any later parameters; "" when the
  // marker is absent.
  size_t at = startURL.find("/?t=");
  return at == std::string::npos ? "" : startURL.substr(at + 4);
}

// Trades a start ticket as the page does; the session token, or "" when
// the server refused.
inline std::string TradeTicket(uint16_t port, const std::string& ticket) {
  // Origin is the server's own loopback origin, and the ticket goes in a header of its own.
  std::string origin = "http://127.0.0.1:" + std::to_string(port);
  auto r = RawExchange(port, BuildRequest(port, {.method = "POST",
                                                 .target = "/bridge/session",
                                                 .headers = {{"Origin", origin}, {"X-Quarlo-Ticket", ticket}}}));
  if (!r || r->status != 200) return "";
  // Looks for the literal token key and opening quote with no space after the colon. Skipping its
  // 9 characters lands on the value, so {"token":"abc"} gives abc. With no closing quote, the rest
  // of the body is taken.
  size_t at = r->body.find("\"token\":\"");
  if (at == std::string::npos) return "";
  at += 9;
  return r->body.substr(at, r->body.find('"', at) - at);
}

}  // namespace quarlo::app::testing
