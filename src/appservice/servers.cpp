/*
 * Builds the server directory from two sources. One is the servers API's JSON body, decoded
 * strictly into adminServerResponse entries and mapped by MapAdminServer into ServerDTO records
 * with a derived load and an availability verdict. The other is subscription links, whose hosts
 * and ports either filter those records or become records of their own. One ranking serves both
 * SortServers, for display, and pickBestServer, for choosing a connect target.
 */
#include "appservice/servers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/json.h"
#include "base/text.h"
#include "net/url.h"

namespace quarlo::appservice {
namespace {

using Json = nlohmann::json;

// Decoding mirrors a strict JSON binder: a missing key or null leaves the
// field as it is, any other mismatch fails the whole body.
bool ReadString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool ReadInt32(const Json& obj, const char* key, int32_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  // The JSON library stores non-negative integers as unsigned, so both kinds are checked; each is
  // range-checked, so 3000000000 fails the body instead of wrapping, and a float such as 443.5
  // fails too.
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
    out = static_cast<int32_t>(v);
    return true;
  }
  if (!it->is_number_integer()) return false;
  auto v = it->get<int64_t>();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
  out = static_cast<int32_t>(v);
  return true;
}

bool ReadBool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool ReadNumber(const Json& obj, const char* key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  // Any JSON number is accepted, integers included, and read as a double.
  out = it->get<double>();
  return true;
}

bool DecodeEntry(const Json& j, adminServerResponse& out) {
  // A null array element passes, so DecodeEntries keeps it as an all-default entry.
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  // The reads short-circuit: the first key with a wrong type ends the decode and rejects the whole
  // body.
  return ReadString(j, "id", out.ID) && ReadString(j, "name", out.Name) &&
         ReadString(j, "region", out.Region) && ReadString(j, "host", out.Host) &&
         ReadInt32(j, "port", out.Port) && ReadString(j, "status", out.Status) &&
         ReadBool(j, "enabled", out.Enabled) && ReadInt32(j, "current_users", out.CurrentUsers) &&
         ReadInt32(j, "capacity_users", out.CapacityUsers) && ReadNumber(j, "load", out.Load) &&
         ReadNumber(j, "load_percent", out.LoadPercent) && ReadString(j, "flag", out.Flag);
}

bool DecodeEntries(const Json& arr, std::vector<adminServerResponse>& out) {
  // Null counts as an empty list, so a body of plain null yields no entries.
  if (arr.is_null()) return true;
  if (!arr.is_array()) return false;
  out.reserve(arr.size());
  for (const auto& item : arr) {
    adminServerResponse entry;
    if (!DecodeEntry(item, entry)) return false;
    out.push_back(std::move(entry));
  }
  return true;
}

// Port text read as a decimal int32; none when it is not one.
std::optional<int32_t> ParsePort(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int32_t v = 0;
  // from_chars takes a leading minus but no plus sign or spaces. The whole text must be used, so
  // "443x" gives none, and "99999999999" fails as out of range.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A time counts only with status ok, so a PingMs left over from an earlier probe does not rank a
// server whose last probe failed.
bool Measured(const ServerDTO& s) { return s.PingMs.has_value() && s.PingStatus == kPingOK; }

}  // namespace

Result<std::vector<adminServerResponse>> DecodeServersBody(std::string_view body) {
  Json doc = ParseJSON<Json>(body);
  // A body that does not parse at all is a format error.
  if (doc.is_discarded()) return Fail(std::string(kErrServersFormat));
  std::vector<adminServerResponse> out;
  // The body is tried first as a bare array or null; on failure the partial list is dropped and
  // the envelope form is tried.
  if (DecodeEntries(doc, out)) return out;
  out.clear();
  if (doc.is_object()) {
    auto it = doc.find("servers");
    // An object without "servers" is accepted as an empty list; any other top-level type, or a bad
    // "servers" value, fails.
    if (it == doc.end() || DecodeEntries(*it, out)) return out;
  }
  return Fail(std::string(kErrServersFormat));
}

ServerDTO MapAdminServer(const adminServerResponse& in) {
  ServerDTO s;
  s.ID = TrimSpace(in.ID);
  s.Name = TrimSpace(in.Name);
  s.Region = TrimSpace(in.Region);
  s.Host = TrimSpace(in.Host);
  s.Status = TrimSpace(in.Status);
  s.Flag = TrimSpace(in.Flag);
  s.Port = in.Port;
  s.Enabled = in.Enabled;
  s.CurrentUsers = in.CurrentUsers;
  s.CapacityUsers = in.CapacityUsers;
  s.Load = in.Load;
  // Load falls back in order: the API's load, then current over capacity as a percent (30 of 120
  // users gives 25), then load_percent.
  if (s.Load <= 0 && s.CapacityUsers > 0) {
    s.Load = static_cast<double>(s.CurrentUsers) / static_cast<double>(s.CapacityUsers) * 100;
  }
  if (s.Load <= 0 && in.LoadPercent > 0) s.Load = in.LoadPercent;
  if (s.Status.empty()) s.Status = "online";
  // A server with an address can always be tried, whatever "enabled" says.
  if (!s.Enabled) s.Enabled = !s.Host.empty();
  // Reset so that the ranking's != and < comparisons never see a NaN.
  if (!std::isfinite(s.Load)) s.Load = 0;
  // Status is compared without case, so "OFFLINE" also makes a server unavailable.
  s.Available = s.Enabled && !EqualFoldASCII(s.Status, "offline");
  // Unavailable servers never show as loading, and pingServers passes over them.
  if (!s.Available) s.PingStatus = kPingSkipped;
  return s;
}

bool ServerLessIgnoringAvailability(const ServerDTO& a, const ServerDTO& b) {
  // Measured servers come first, and among them the shorter time wins: a server at 40 ms with load
  // 90 ranks before one at 60 ms with load 10, since load only breaks ties.
  bool ma = Measured(a), mb = Measured(b);
  if (ma != mb) return ma;
  if (ma && *a.PingMs != *b.PingMs) return *a.PingMs < *b.PingMs;
  if (a.Load != b.Load) return a.Load < b.Load;
  // Case-insensitive name is the last key; servers equal on it keep their input order only where a
  // stable sort is used.
  return LessFold(a.Name, b.Name);
}

bool ServerLess(const ServerDTO& a, const ServerDTO& b) {
  if (a.Available != b.Available) return a.Available;
  return ServerLessIgnoringAvailability(a, b);
}

// A stable sort keeps the input order of servers that are equal on every key.
void SortServers(std::vector<ServerDTO>& list) { std::stable_sort(list.begin(), list.end(), ServerLess); }

std::vector<subscriptionEntry> parseSubscriptionEntries(const std::vector<std::string>& links) {
  std::vector<subscriptionEntry> out;
  for (const auto& raw : links) {
    std::string link = TrimSpace(raw);
    // Blank links, links that fail to parse and links without a host are skipped without error.
    if (link.empty()) continue;
    auto u = net::ParseURL(link);
    if (!u) continue;
    subscriptionEntry e;
    e.Host = ToLowerASCII(TrimSpace(u->Hostname()));
    if (e.Host.empty()) continue;
    auto port = ParsePort(TrimSpace(u->Port()));
    // A missing, non-numeric, zero or negative port becomes 443, so every entry has a positive
    // port.
    e.Port = port && *port > 0 ? *port : 443;
    // The fragment is the display name; when it cannot be unescaped, the raw text is kept.
    auto remark = net::QueryUnescape(u->Fragment);
    e.Remark = TrimSpace(remark ? *remark : u->Fragment);
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::map<std::string, std::set<int32_t>>> parseSubscriptionEndpoints(
    const std::vector<std::string>& links) {
  auto entries = parseSubscriptionEntries(links);
  if (entries.empty()) return std::nullopt;
  std::map<std::string, std::set<int32_t>> out;
  for (const auto& e : entries) {
    auto& ports = out[e.Host];
    if (e.Port > 0) ports.insert(e.Port);
  }
  return out;
}

std::vector<ServerDTO> filterServersBySubscriptionURIs(const std::vector<ServerDTO>& list,
                                                       const std::vector<std::string>& links) {
  std::vector<ServerDTO> out;
  // No records or no links give an empty result, not the unfiltered list.
  if (list.empty() || links.empty()) return out;
  auto endpoints = parseSubscriptionEndpoints(links);
  if (!endpoints || endpoints->empty()) return out;
  for (const auto& s : list) {
    auto it = endpoints->find(ToLowerASCII(TrimSpace(s.Host)));
    if (it == endpoints->end()) continue;
    // A record with no known port (0 or less) matches by host alone; otherwise its port must be
    // among that host's link ports.
    if (it->second.empty() || s.Port <= 0 || it->second.contains(s.Port)) out.push_back(s);
  }
  return out;
}

std::vector<ServerDTO> buildServersFromSubscriptionURIs(const std::vector<std::string>& links) {
  std::map<std::string, subscriptionEntry> byKey;  // ordered by key bytes
  for (auto& e : parseSubscriptionEntries(links)) {
    // For duplicate host and port pairs, try_emplace keeps the first link's remark and ignores
    // later ones.
    std::string key = e.Host + ":" + std::to_string(e.Port);
    byKey.try_emplace(std::move(key), std::move(e));
  }
  std::vector<ServerDTO> out;
  for (const auto& [key, e] : byKey) {
    ServerDTO s;
    std::string host = e.Host;
    // Dots become dashes in the ID, so host a.b on port 443 gives "sub-a-b-443".
    std::replace(host.begin(), host.end(), '.', '-');
    s.ID = "sub-" + host + "-" + std::to_string(e.Port);
    s.Name = e.Remark.empty() ? e.Host : e.Remark;
    s.Host = e.Host;
    s.Port = e.Port;
    s.Status = "online";
    s.Enabled = true;
    s.Available = true;
    // Built servers start as available and unmeasured, ready for a probe pass.
    s.PingStatus = kPingLoading;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<ServerDTO> copyServers(const std::vector<ServerDTO>& list) { return list; }

std::optional<ServerDTO> pickBestServer(const std::vector<ServerDTO>& list) {
  std::vector<ServerDTO> available;
  for (const auto& s : list) {
    if (s.Available) available.push_back(s);
  }
  if (available.empty()) return std::nullopt;
  // Availability is already filtered out, so the ranking without it decides, and the stable sort
  // keeps the earlier of equal servers.
  std::stable_sort(available.begin(), available.end(), ServerLessIgnoringAvailability);
  return available.front();
}

core::ServerOverride toServerOverride(const ServerDTO& s) {
  core::ServerOverride o;
  o.ServerID = s.ID;
  o.Name = s.Name;
  o.Region = s.Region;
  o.Host = s.Host;
  o.Port = s.Port;
  o.Enabled = s.Enabled;
  o.Available = s.Available;
  return o;
}

}  // namespace quarlo::appservice
