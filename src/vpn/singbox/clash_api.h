// Reading the engine's local control API (the Clash API): current rates from
// "/traffic" and byte totals from "/connections". The engine sends "/traffic"
// as an endless stream, one object a second and nothing at all (headers
// included) before its first tick; the manager therefore keeps one stream
// open per connection (TrafficStream) and reads the totals once a second.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/token.h"

namespace quarlo::vpn::singbox {

// One read's figures; -1 means that the engine did not report the figure.
struct ClashTrafficStats {
  int64_t TotalUploadBytes = -1;
  int64_t TotalDownloadBytes = -1;
  double UploadBytesPerSec = -1;
  double DownloadBytesPerSec = -1;

  bool AllMissing() const {
    return TotalUploadBytes < 0 && TotalDownloadBytes < 0 && UploadBytesPerSec < 0 &&
           DownloadBytesPerSec < 0;
  }
};

struct ClashReadOptions {
  // Each of the two requests, reading the answer included.
  Duration RequestTimeout = 1200ms;
  // Sent as "Authorization: Bearer <Secret>"; the program run's secret when
  // unset.
  std::optional<std::string> Secret;
  // Ends the read early (the engine is being stopped).
  Token Cancel;
};

// How much of a "/connections" answer is read at most while looking for the
// totals. The engine writes its keys sorted, so the list of open connections
// (some 360 bytes each) comes first; it is skipped, never kept. This bound
// reaches the totals past 90,000 open connections.
inline constexpr size_t kConnectionsBodyLimit = 32 * 1024 * 1024;

// Rates of one "/traffic" object; -1 when not reported. A reported 0 counts
// (the engine sends zeros when idle); "up"/"down" win over "upload"/
// "download". Nothing when the text is not such an object (or a member has
// the wrong type).
struct ClashRates {
  double Up = -1;
  double Down = -1;
};
std::optional<ClashRates> DecodeTrafficRates(std::string_view objectText);

// Totals of "/connections"; -1 when not reported.
struct ClashTotals {
  int64_t Upload = -1;
  int64_t Download = -1;
};

// Finds the totals in a "/connections" body fed piece by piece, skipping
// every other member (the list of connections above all) without keeping
// it. The body must be one JSON object with no raw NUL and no deeper
// nesting than the JSON reader allows.
class ConnectionsTotalsScanner {
 public:
  // Takes the next bytes of the body; true once the totals are known (both
  // found, or the object ended). An error for a body that is not such an
  // object.
  Result<bool> Feed(std::string_view data);
  // The totals found so far: "uploadTotal" (else "upload" when above 0),
  // likewise for download.
  ClashTotals Totals() const;
  size_t BytesSeen() const { return seen_; }

 private:
  enum class State { start, beforeKey, inKey, afterKey, beforeValue, inValue, afterValue, done };
  Error Step(char c, bool& consumed);
  void FinishValue();

  State st_ = State::start;
  size_t seen_ = 0;
  std::string key_;
  bool keyEscape_ = false;
  // The value being skipped (and kept, for the members we want).
  std::string value_;
  bool keep_ = false;
  int depth_ = 0;
  bool valueString_ = false, valueEscape_ = false, primitive_ = false, valueStarted_ = false;
  std::optional<std::string> uploadTotal_, downloadTotal_, upload_, download_;
};

// The totals from "/connections", reading at most kConnectionsBodyLimit
// bytes; fails when the request fails, the status is not 2xx or the body is
// not a totals object.
Result<ClashTotals> ReadConnectionTotals(int port, const ClashReadOptions& opts = {});

// One long-lived "/traffic" stream: Run() keeps it open until `stop` ends,
// taking each object as it comes and opening the stream again when it
// breaks or stays silent for `idle`. Latest() gives the newest rates and how
// many objects have come so far (a count that grows while the engine
// speaks).
class TrafficStream {
 public:
  struct Reading {
    ClashRates Rates;
    uint64_t Objects = 0;
  };
  TrafficStream(int port, std::string secret, Token stop, Duration idle, Duration reopenDelay);
  void Run();
  Reading Latest() const;

 private:
  Error ReadOnce();

  const int port_;
  const std::string secret_;
  const Token stop_;
  const Duration idle_;
  const Duration reopenDelay_;
  mutable std::mutex mu;
  Reading latest_;
};

// Both endpoints; fails with "clash api stats unavailable" only when neither
// yields a figure. A failed or non-2xx endpoint leaves its figures at -1.
Result<ClashTrafficStats> readTrafficStatsViaClashAPI(int port, const ClashReadOptions& opts = {});

// The same, with any unexpected fault of the read turned into the error
// "clash api stats panic recovered: <what>".
Result<ClashTrafficStats> safeReadTrafficStatsViaClashAPI(int port, const ClashReadOptions& opts = {});

// The engine's delay test: it fetches `url` (a HEAD request) through the
// outbound named `outbound` and answers {"delay": <ms>} when any answer
// came, 503 when the fetch failed and 504 when it took longer than the
// timeout. The engine replaces a plain "http://" URL with its own default
// and reads the timeout as a 16-bit number of milliseconds; `timeout` is
// held within 1..32767 ms here.
std::string DelayTestPath(std::string_view outbound, std::string_view url, Duration timeout);

// The delay a delay-test answer reports, in milliseconds; an error for a
// non-2xx status or a body that is not {"delay": <positive whole number>}.
Result<int64_t> DecodeDelayAnswer(int status, std::string_view body);

// Runs the engine's delay test and returns the delay. opts.RequestTimeout
// bounds the whole request and should exceed `timeout`, which bounds the
// fetch inside the engine.
Result<int64_t> TestOutboundDelay(int port, std::string_view outbound, std::string_view url, Duration timeout,
                                  const ClashReadOptions& opts = {});

// A member of a decoded "/connections" object as a whole number: a JSON
// number, or a string holding one (fractions truncated toward zero).
// Nothing when the member is absent or holds anything else.
std::optional<int64_t> readInt64Field(const nlohmann::json& members, std::string_view name);

}  // namespace quarlo::vpn::singbox
