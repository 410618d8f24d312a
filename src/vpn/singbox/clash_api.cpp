#include "vpn/singbox/clash_api.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>

#include "base/text.h"
#include "vpn/singbox/config.h"
#include "vpn/singbox/loopback_http.h"

namespace quarlo::vpn::singbox {
namespace {

// "/traffic" never ends; its first object is far smaller than this.
constexpr size_t kTrafficBodyLimit = 64 * 1024;

// The first JSON value of a body, or a discarded value when there is none or
// it does not parse.
nlohmann::json decodeFirstValue(std::string_view body) {
  size_t n = firstJSONValueSize(body, true);
  if (n == 0) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(body.substr(0, n), nullptr, /*allow_exceptions=*/false);
}

bool completeFirstValue(std::string_view body) { return firstJSONValueSize(body, false) > 0; }

// Rates from "/traffic". A member of the wrong type spoils the whole object.
struct trafficResp {
  double Up = 0, Down = 0, Upload = 0, Download = 0;
};

std::optional<trafficResp> decodeTraffic(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  trafficResp t;
  auto member = [&](const char* name, double& out) {
    auto it = v.find(name);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_number()) return false;
    out = it->get<double>();
    return true;
  };
  if (!member("up", t.Up) || !member("down", t.Down) || !member("upload", t.Upload) ||
      !member("download", t.Download)) {
    return std::nullopt;
  }
  return t;
}

double firstPositive(double a, double b) { return a > 0 ? a : b > 0 ? b : -1; }

// Whole part of a finite float, held inside the int64 range.
std::optional<int64_t> truncateToInt64(double f) {
  if (!std::isfinite(f)) return std::nullopt;
  f = std::trunc(f);
  if (f >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (f <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

std::optional<int64_t> parseInt64(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parseFloat(std::string_view s) {
  if (HasPrefix(s, "+")) s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJSONNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// A number's text: whole numbers exactly, anything else through a float.
std::optional<int64_t> numberText(std::string_view text) {
  if (auto v = parseInt64(text)) return v;
  if (auto f = parseFloat(text)) return truncateToInt64(*f);
  return std::nullopt;
}

}  // namespace

std::optional<int64_t> readInt64Field(const nlohmann::json& members, std::string_view name) {
  if (!members.is_object()) return std::nullopt;
  auto it = members.find(name);
  if (it == members.end()) return std::nullopt;
  const nlohmann::json& v = *it;
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    return std::numeric_limits<int64_t>::max();
  }
  if (v.is_number_float()) return truncateToInt64(v.get<double>());
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (isJSONNumber(s)) return numberText(s);
    if (auto f = parseFloat(TrimSpace(s))) return truncateToInt64(*f);
  }
  return std::nullopt;
}

Result<clashTrafficStats> readTrafficStatsViaClashAPI(int port, const clashReadOptions& opts) {
  clashTrafficStats s;
  const std::string& secret = opts.Secret ? *opts.Secret : clashAPISecret();

  {
    Token tok = Token::WithTimeout(opts.Cancel, opts.RequestTimeout);
    auto r = loopbackGet(port, "/traffic", secret, tok, kTrafficBodyLimit, completeFirstValue);
    if (r && r->Status >= 200 && r->Status <= 299) {
      if (auto t = decodeTraffic(decodeFirstValue(r->Body))) {
        s.UploadBytesPerSec = firstPositive(t->Up, t->Upload);
        s.DownloadBytesPerSec = firstPositive(t->Down, t->Download);
      }
    }
  }
  {
    Token tok = Token::WithTimeout(opts.Cancel, opts.RequestTimeout);
    auto r = loopbackGet(port, "/connections", secret, tok, kConnectionsBodyLimit, completeFirstValue);
    if (r && r->Status >= 200 && r->Status <= 299) {
      nlohmann::json members = decodeFirstValue(r->Body);
      if (members.is_object()) {
        auto total = [&](const char* primary, const char* alternative) -> int64_t {
          if (auto v = readInt64Field(members, primary)) return *v;
          if (auto v = readInt64Field(members, alternative); v && *v > 0) return *v;
          return -1;
        };
        s.TotalUploadBytes = total("uploadTotal", "upload");
        s.TotalDownloadBytes = total("downloadTotal", "download");
      }
    }
  }
  if (s.AllMissing()) return fail("clash api stats unavailable");
  return s;
}

Result<clashTrafficStats> safeReadTrafficStatsViaClashAPI(int port, const clashReadOptions& opts) {
  try {
    return readTrafficStatsViaClashAPI(port, opts);
  } catch (const std::exception& e) {
    return fail(std::string("clash api stats panic recovered: ") + e.what());
  } catch (...) {
    return fail("clash api stats panic recovered: unknown fault");
  }
}

}  // namespace quarlo::vpn::singbox
