// The reconnect loop's schedule: the back-off before each attempt and the
// link it uses. After a number of failed attempts in a row on one link the
// next link takes over, and the back-off starts again from its first step.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "vpn/connection.h"

namespace quarlo::vpn::singbox {

class ReconnectPlan {
 public:
  struct AttemptStep {
    int attempt = 0;    // on the current link, from 1
    int candidate = 0;  // the link's place in the candidate list, from 1
    Duration delay{};   // the back-off before the attempt
    std::string link;
  };

  // Links, failures per link and base delay come from `cfg`; `jitterSeed`
  // spreads the delays by up to a fifth (none: the exact steps).
  ReconnectPlan(const ConnectConfig& cfg, std::optional<uint64_t> jitterSeed);

  // The next attempt. An attempt that is never reported failed (another
  // connect came first) still counts towards the back-off.
  AttemptStep Next();
  // The attempt from Next failed; true when the next one uses another link.
  bool Failed();

  int Candidates() const { return static_cast<int>(candidates_.size()); }
  int Candidate() const { return index_ + 1; }
  int FailuresPerCandidate() const { return perCandidate_; }

 private:
  std::vector<std::string> candidates_;
  int perCandidate_;
  Duration base_;
  std::optional<std::mt19937_64> rng_;
  int attempt_ = 0;
  int index_ = 0;
};

// The primary link, then each distinct failover link (all trimmed, blanks
// left out); never empty.
std::vector<std::string> buildReconnectCandidates(std::string_view primary,
                                                  const std::vector<std::string>& failovers);

// Exponential back-off: base x 2^(attempt-1), capped at 60 s, +-20 % jitter
// from `rng` (none without one), never under 500 ms with jitter.
Duration nextReconnectDelay(Duration base, int attempt, std::mt19937_64* rng);

}  // namespace quarlo::vpn::singbox
