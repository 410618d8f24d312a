/*
 * Builds the link the engine connects with from a chosen server. It rewrites a vless link's
 * address and REALITY parameters, picks the matching entry from a subscription list, and collects
 * the deduplicated entries to fail over to. Input is trimmed before it is compared, and schemes
 * and hosts compare without regard to ASCII case.
 */
#include "core/server_override.h"

#include <charconv>
#include <set>

#include "base/text.h"
#include "net/url.h"

namespace quarlo::core {
namespace {

// A decimal integer with nothing around it; none otherwise (also on overflow).
std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars takes only an optional minus and digits. A leading '+' or space fails, and a
  // trailing character leaves end short of the string: "8443x" gives none.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<std::string> applyServerOverrideToVLESS(std::string_view link, const ServerOverride& o) {
  auto parsed = net::ParseURL(TrimSpace(link));
  if (!parsed) return Fail(parsed.error());
  net::URL u = std::move(*parsed);
  if (!EqualFoldASCII(u.Scheme, "vless")) return Fail("only vless scheme is supported");
  std::string host = TrimSpace(o.Host);
  if (host.empty()) return Fail("override host is empty");

  // The port is the override's when positive, else the link's own positive port, else 443. For
  // example, Port 0 on a link to port 8443 keeps 8443, and a link without a port gets 443.
  int64_t port = o.Port;
  if (port <= 0) {
    if (auto own = ParseDecimal(u.Port()); own && *own > 0) port = *own;
  }
  if (port <= 0) port = 443;
  std::string portText = std::to_string(port);
  // A host containing a colon is treated as IPv6 and bracketed, so "2001:db8::1" with port 443
  // becomes "[2001:db8::1]:443".
  u.Host = host.find(':') != std::string::npos ? "[" + host + "]:" + portText : host + ":" + portText;

  net::Values query = net::ParseQuery(u.RawQuery);
  // Pairs each override field with its query key. A blank field leaves the link's existing
  // parameter untouched.
  const std::pair<const std::string*, const char*> replacements[] = {
      {&o.RealitySNI, "sni"}, {&o.RealityPublicKey, "pbk"}, {&o.RealityShortID, "sid"},
      {&o.RealityFP, "fp"},   {&o.Flow, "flow"},
  };
  for (const auto& [value, key] : replacements) {
    std::string v = TrimSpace(*value);
    if (!v.empty()) query.Set(key, std::move(v));
  }
  u.RawQuery = query.Encode();
  u.ForceQuery = false;
  return u.String();
}

std::optional<std::string> pickSubscriptionURIForOverride(const std::vector<std::string>& list,
                                                          const ServerOverride& o) {
  std::string target = ToLowerASCII(TrimSpace(o.Host));
  // With no target host or an empty list nothing can match.
  if (target.empty() || list.empty()) return std::nullopt;
  for (const auto& raw : list) {
    std::string entry = TrimSpace(raw);
    if (entry.empty()) continue;
    auto u = net::ParseURL(entry);
    if (!u || !EqualFoldASCII(u->Scheme, "vless")) continue;
    if (ToLowerASCII(TrimSpace(u->Hostname())) != target) continue;
    // Without an override port any port of that host matches. With one, an entry whose port is
    // missing or not a number is skipped.
    if (o.Port > 0) {
      auto port = ParseDecimal(TrimSpace(u->Port()));
      if (!port || *port != o.Port) continue;
    }
    return entry;
  }
  return std::nullopt;
}

std::vector<std::string> buildFailoverURIs(std::string_view primary, const std::vector<std::string>& list,
                                           bool enabled) {
  std::vector<std::string> out;
  if (!enabled || list.empty()) return out;
  // The trimmed primary is seeded first, so the failover list never repeats it.
  std::set<std::string, std::less<>> seen;
  if (std::string p = TrimSpace(primary); !p.empty()) seen.insert(std::move(p));
  for (const auto& raw : list) {
    std::string entry = TrimSpace(raw);
    // The first occurrence keeps its place and later copies are dropped. With primary "A" and list
    // {"B", " A", "B"}, the result is {"B"}.
    if (entry.empty() || !seen.insert(entry).second) continue;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace quarlo::core
