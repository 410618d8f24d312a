#include <chrono>

#include "appservice/servers.h"
#include "base/task_group.h"
#include "base/text.h"
#include "net/dial.h"

namespace quarlo::appservice {

Result<double> tcpPing(const Token& tok, std::string_view host, int32_t port) {
  Duration limit = kProbeTimeout;
  if (tok.Deadline()) {
    Duration left = tok.RemainingOr(limit);
    if (left <= Duration::zero()) return Fail(ErrDeadlineExceeded);
    limit = std::min(limit, left);
  }
  std::string h = TrimSpace(host);
  std::string p = std::to_string(port);
  std::string address = h.find(':') == std::string::npos ? h + ":" + p : "[" + h + "]:" + p;

  auto start = SteadyClock::now();
  auto conn = net::DialTCP(address, limit, tok);
  if (!conn) return Fail(conn.error());
  (*conn)->Close();  // nothing is sent: the handshake is the measurement
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
  return static_cast<double>(elapsed.count());
}

void pingServers(const Token& tok, std::vector<ServerDTO>& list) {
  if (list.empty()) return;
  // At most 10 probes per pass, all at once: each task writes only its own
  // record, and the pass returns only after every task has been joined.
  TaskGroup probes;
  size_t started = 0;
  for (auto& s : list) {
    bool eligible = s.Available && !s.Host.empty() && s.Port > 0;
    if (eligible && started < kMaxProbesPerPass) {
      ++started;
      ServerDTO* rec = &s;
      probes.Go([tok, rec] {
        auto ms = tcpPing(tok, rec->Host, rec->Port);
        if (ms) {
          rec->PingStatus = kPingOK;
          rec->PingError.clear();
          rec->PingMs = *ms;
        } else {
          rec->PingStatus = kPingError;
          rec->PingError = ms.error().Text();
        }
      });
      continue;
    }
    if (s.PingStatus == kPingLoading) s.PingStatus = kPingSkipped;
  }
  probes.Wait();
}

}  // namespace quarlo::appservice
