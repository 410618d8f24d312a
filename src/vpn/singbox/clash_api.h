// Reading the engine's local control API (the Clash API): current rates from
// "/traffic" and byte totals from "/connections", in one read. The read is
// both the readiness test of the control API and the source of the figures
// the manager publishes every second.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/token.h"

namespace quarlo::vpn::singbox {

// One read's figures; -1 means that the engine did not report the figure.
struct clashTrafficStats {
  int64_t TotalUploadBytes = -1;
  int64_t TotalDownloadBytes = -1;
  double UploadBytesPerSec = -1;
  double DownloadBytesPerSec = -1;

  bool AllMissing() const {
    return TotalUploadBytes < 0 && TotalDownloadBytes < 0 && UploadBytesPerSec < 0 &&
           DownloadBytesPerSec < 0;
  }
};

struct clashReadOptions {
  // Each of the two requests, reading the answer included.
  Duration RequestTimeout = 1200ms;
  // Sent as "Authorization: Bearer <Secret>"; the program run's secret when
  // unset.
  std::optional<std::string> Secret;
  // Ends the read early (the engine is being stopped).
  Token Cancel;
};

inline constexpr size_t kConnectionsBodyLimit = 1048576;

// Both endpoints; fails with "clash api stats unavailable" only when neither
// yields a figure. A failed or non-2xx endpoint leaves its figures at -1.
Result<clashTrafficStats> readTrafficStatsViaClashAPI(int port, const clashReadOptions& opts = {});

// The same, with any unexpected fault of the read turned into the error
// "clash api stats panic recovered: <what>".
Result<clashTrafficStats> safeReadTrafficStatsViaClashAPI(int port, const clashReadOptions& opts = {});

// A member of a decoded "/connections" object as a whole number: a JSON
// number, or a string holding one (fractions truncated toward zero).
// Nothing when the member is absent or holds anything else.
std::optional<int64_t> readInt64Field(const nlohmann::json& members, std::string_view name);

}  // namespace quarlo::vpn::singbox
