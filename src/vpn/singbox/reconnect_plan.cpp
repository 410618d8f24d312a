/*
 * Schedules reconnect attempts. ReconnectPlan keeps the candidate links, the current link's index
 * and the count of attempts on it. Next raises the count and derives that attempt's delay from it.
 * Failed moves to the next link, wrapping around, once the count reaches the per-link limit, and
 * resets the count. nextReconnectDelay doubles a clamped base for each attempt up to the cap and
 * then spreads the result with optional jitter.
 */
#include "vpn/singbox/reconnect_plan.h"

#include <algorithm>

#include "base/text.h"

namespace quarlo::vpn::singbox {
namespace {

constexpr Duration kDefaultReconnectBase = 10s;
constexpr Duration kMinReconnectBase = 2s;
constexpr Duration kMaxReconnectDelay = 60s;
constexpr Duration kMinJitteredDelay = 500ms;
constexpr int kDefaultFailuresPerCandidate = 3;

}  // namespace

ReconnectPlan::ReconnectPlan(const ConnectConfig& cfg, std::optional<uint64_t> jitterSeed)
    : candidates_(buildReconnectCandidates(cfg.VLESSURI, cfg.FailoverVLESSURIs)),
      perCandidate_(cfg.FailoverAfter > 0 ? cfg.FailoverAfter : kDefaultFailuresPerCandidate),
      base_(cfg.ReconnectInterval > Duration::zero() ? cfg.ReconnectInterval : kDefaultReconnectBase) {
  // A seed makes the jitter reproducible; without one, rng_ stays empty and the delays are exact.
  if (jitterSeed) rng_.emplace(*jitterSeed);
}

ReconnectPlan::AttemptStep ReconnectPlan::Next() {
  ++attempt_;
  return AttemptStep{.attempt = attempt_,
                     .candidate = index_ + 1,
                     .delay = nextReconnectDelay(base_, attempt_, rng_ ? &*rng_ : nullptr),
                     .link = candidates_[static_cast<size_t>(index_)]};
}

bool ReconnectPlan::Failed() {
  // With one link it never switches, and attempt_ keeps growing while the delay stays at its cap.
  if (Candidates() < 2 || attempt_ < perCandidate_) return false;
  // After the last link it wraps to the first.
  index_ = (index_ + 1) % Candidates();
  attempt_ = 0;
  return true;
}

std::vector<std::string> buildReconnectCandidates(std::string_view primary,
                                                  const std::vector<std::string>& failovers) {
  std::vector<std::string> out;
  auto add = [&](std::string_view link) {
    std::string t = TrimSpace(link);
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) return;
    out.push_back(std::move(t));
  };
  add(primary);
  for (const auto& f : failovers) add(f);
  // When every link is blank, the primary is kept as given, so the list is never empty.
  if (out.empty()) out.emplace_back(primary);
  return out;
}

Duration nextReconnectDelay(Duration base, int attempt, std::mt19937_64* rng) {
  if (base <= Duration::zero()) base = kDefaultReconnectBase;
  if (base < kMinReconnectBase) base = kMinReconnectBase;
  // Example with a 10s base: attempt 3 doubles twice to 40s, and attempt 4 reaches 80s, which is
  // capped to 60s.
  attempt = std::clamp(attempt, 1, 6);
  Duration delay = base;
  // Doubling stops at the cap, so that a huge base cannot overflow.
  for (int i = 1; i < attempt && delay <= kMaxReconnectDelay; ++i) delay *= 2;
  if (delay > kMaxReconnectDelay) delay = kMaxReconnectDelay;
  // A fifth of the delay either way: 60s becomes something in [48s, 72s].
  int64_t jitter = delay.count() / 5;
  if (jitter <= 0 || rng == nullptr) return delay;
  std::uniform_int_distribution<int64_t> dist(0, 2 * jitter);
  delay += Duration(dist(*rng) - jitter);
  // The floor only matters after jitter has taken the delay down.
  if (delay < kMinJitteredDelay) delay = kMinJitteredDelay;
  return delay;
}

}  // namespace quarlo::vpn::singbox
