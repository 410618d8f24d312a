/*
 * Fetches a user's configuration from the API for an access token. checkConfigWithServer first
 * checks the base URL: the scheme, plain HTTP only for a loopback host, and the allowed host. It
 * then builds the config path from the token and an optional server ID, sends a GET through the
 * shared WebClient under a 12-second budget, and maps 404 and 410 to the two exported errors. A
 * 200 body goes through parseConfigResponseBody, which tries a JSON object first and falls back to
 * base64 of share-link lines. The decoded answer must hold either a link or enough structured
 * fields to be accepted.
 */
#include "api/client.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <optional>

#include "authlink/authlink.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

namespace quarlo::api {

const Error ErrConfigNotFound("config not found");
const Error ErrConfigNoLongerValid("config is no longer valid");

namespace {

// 1 << 20 is 1,048,576 bytes, handed to the request as its body cap.
constexpr size_t kMaxBody = 1 << 20;
// Applied to each call on top of the caller's token, separate from any timeout the WebClient
// itself carries.
constexpr Duration kCallBudget = std::chrono::seconds(12);
constexpr std::string_view kConfigPath = "/api/v1/config/";
constexpr std::string_view kDeviceIDHeader = "X-Quarlo-Device-ID";

// ---- JSON body ----

using Json = nlohmann::ordered_json;

// Pairs a JSON key with a pointer-to-member, so DecodeField can assign every string field through
// one loop.
struct StringField {
  std::string_view key;
  std::string ConfigResponse::*field;
};

// The keys "host" and "path" land in WSHost and WSPath, not in fields named after them.
constexpr StringField kStringFields[] = {
    {"vless_uri", &ConfigResponse::VLESSURI},   {"server_name", &ConfigResponse::ServerName},
    {"region", &ConfigResponse::Region},        {"device_id", &ConfigResponse::DeviceID},
    {"protocol", &ConfigResponse::Protocol},    {"security", &ConfigResponse::Security},
    {"server", &ConfigResponse::Server},        {"transport", &ConfigResponse::Transport},
    {"uuid", &ConfigResponse::UUID},            {"sni", &ConfigResponse::SNI},
    {"pbk", &ConfigResponse::PBK},              {"sid", &ConfigResponse::SID},
    {"fp", &ConfigResponse::FP},                {"flow", &ConfigResponse::Flow},
    {"spx", &ConfigResponse::SPX},              {"host", &ConfigResponse::WSHost},
    {"path", &ConfigResponse::WSPath},          {"serviceName", &ConfigResponse::ServiceName},
    {"authority", &ConfigResponse::Authority},
};

// False when a known key holds a value of the wrong type; the whole body is
// then not JSON for our purposes. Keys are matched without regard to case and
// applied in document order, so a later duplicate wins.
bool DecodeField(ConfigResponse& out, const std::string& key, const Json& value) {
  // The first table entry whose key matches decides. A null leaves the field as an earlier key set
  // it: {"sni":"a","SNI":null} keeps "a".
  for (const auto& f : kStringFields) {
    if (!EqualFoldASCII(key, f.key)) continue;
    if (value.is_null()) return true;
    if (!value.is_string()) return false;
    out.*f.field = value.get<std::string>();
    return true;
  }
  if (EqualFoldASCII(key, "port")) {
    if (value.is_null()) return true;
    if (value.is_number_unsigned()) {
      auto v = value.get<uint64_t>();
      // An unsigned port above INT32_MAX, such as 3000000000, rejects the whole body instead of
      // being truncated.
      if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
      out.Port = static_cast<int32_t>(v);
      return true;
    }
    // Negative integers in int32 range are accepted here; the profile check in
    // checkConfigWithServer later requires Port > 0.
    if (value.is_number_integer()) {
      auto v = value.get<int64_t>();
      if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
        return false;
      }
      out.Port = static_cast<int32_t>(v);
      return true;
    }
    return false;  // strings, fractions, exponents, booleans, ...
  }
  if (EqualFoldASCII(key, "subscription_uris")) {
    // Unlike a string field, a null list clears what an earlier duplicate key stored.
    if (value.is_null()) {
      out.SubscriptionURIs.clear();
      return true;
    }
    if (!value.is_array()) return false;
    std::vector<std::string> uris;
    for (const auto& item : value) {
      // A null item becomes an empty string, so item positions are kept.
      if (item.is_null()) {
        uris.emplace_back();
      } else if (item.is_string()) {
        uris.push_back(item.get<std::string>());
      } else {
        return false;
      }
    }
    // Assigned only after every item passed, and it replaces rather than extends an earlier list.
    out.SubscriptionURIs = std::move(uris);
    return true;
  }
  return true;  // unknown keys are ignored
}

std::optional<ConfigResponse> DecodeJSONObject(std::string_view text) {
  // ordered_json keeps keys in document order, so among keys that differ only in case the later
  // one is applied last.
  Json doc = ParseJSON<Json>(text);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  ConfigResponse out;
  // get<> on nlohmann values can throw type errors; any such exception makes the body undecodable
  // instead of escaping.
  try {
    for (const auto& [key, value] : doc.items()) {
      if (!DecodeField(out, key, value)) return std::nullopt;
    }
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return out;
}

// ---- base64 (standard alphabet) ----

int Base64Value(unsigned char c) {
  // Standard alphabet only. '=', '-' and '_' map to -1, so leftover padding and the URL-safe
  // alphabet are rejected.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// `padded`: the length must be a multiple of four with '=' filling the last
// group; otherwise no '=' may appear at all. CR and LF are skipped either way.
std::optional<std::string> DecodeBase64(std::string_view in, bool padded) {
  // Removing CR and LF first lets line-wrapped base64 decode.
  std::string s;
  s.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') s.push_back(c);
  }
  if (padded) {
    if (s.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
    s.resize(s.size() - pad);
  }
  // One leftover character holds 6 bits, not a byte. Two leftover characters give one byte and
  // three give two.
  if (s.size() % 4 == 1) return std::nullopt;

  std::string out;
  out.reserve(s.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : s) {
    int v = Base64Value(c);
    if (v < 0) return std::nullopt;
    // Old high bits fall off the unsigned accumulator; only the 8 bits above `bits` are read. For
    // "TWE": T=19, W=22 gives acc 1238, and 1238>>4 is 77 'M'. E=4 gives 79236, and
    // (79236>>2)&0xFF is 97 'a'.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Bits left over at the end (2 in the "TWE" case) are dropped without checking that they are
  // zero.
  return out;
}

// ---- request ----

std::string TrimRightSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

bool isLoopbackHost(std::string_view host) { return authlink::isLoopbackHost(host); }

bool isAllowedHost(std::string_view host) {
  // Trimmed and lower-cased so that " Host.Example " compares like "host.example".
  std::string h = ToLowerASCII(TrimSpace(host));
  if (h.empty()) return false;
  if (h == "localhost" || h == "127.0.0.1" || h == "::1") return true;
  for (std::string_view domain : serviceDomains) {
    if (h == domain) return true;
    // The dot before the suffix makes "x.d.com" match the domain "d.com" while "xd.com" does not.
    if (h.size() > domain.size() && HasSuffix(h, domain) && h[h.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

bool sameHost(const net::URL* a, const net::URL* b) {
  if (!a || !b) return false;
  return EqualFoldASCII(a->Hostname(), b->Hostname()) && EqualFoldASCII(a->Scheme, b->Scheme);
}

Error CheckConfigRedirect(const net::URL& next, const std::vector<net::URL>& via) {
  // via holds every URL already requested, the first included. A size of 3 means two redirects
  // were followed, so a third is refused.
  if (via.size() >= 3) return Error("too many redirects");
  if (via.empty()) return Error();
  // Compared with the original request, not the previous hop, so a chain cannot drift to another
  // host.
  if (!sameHost(&next, &via.front())) return Error("redirect to unexpected host");
  return Error();
}

Result<ConfigResponse> parseConfigResponseBody(std::string_view body) {
  std::string text = TrimSpace(body);
  if (text.empty()) return Fail("empty response payload");

  // A JSON object whose known keys have wrong types falls through to base64. It then fails there,
  // since '{' is outside the alphabet.
  if (auto decoded = DecodeJSONObject(text)) return std::move(*decoded);

  auto plain = DecodeBase64(text, /*padded=*/true);
  // The unpadded attempt rejects any '=' at all.
  if (!plain) plain = DecodeBase64(text, /*padded=*/false);
  if (!plain) return Fail("invalid response payload");

  ConfigResponse out;
  // The prefix test ignores case, but the line is stored trimmed in its received case. All other
  // lines are dropped.
  for (const std::string& piece : Split(*plain, "\n")) {
    std::string line = TrimSpace(piece);
    if (HasPrefix(ToLowerASCII(line), "vless://")) out.SubscriptionURIs.push_back(std::move(line));
  }
  if (out.SubscriptionURIs.empty()) return Fail("invalid response payload");
  // The first link becomes the primary one.
  out.VLESSURI = out.SubscriptionURIs.front();
  return out;
}

std::shared_ptr<HTTPClient> NewHTTPClient(HTTPClientOptions opts) {
  auto web = NewWebClient(WebClientOptions{
      .timeout = opts.timeout,
      .checkRedirect = std::move(opts.checkRedirect),
      .transport = std::move(opts.transport),
  });
  if (!web) {
    Log("config api: no HTTP transport: " + web.error().Text());
    // A client without a WebClient still gets built; each of its calls then fails at the null
    // check in checkConfigWithServer.
    return std::make_shared<HTTPClient>(nullptr);
  }
  return std::make_shared<HTTPClient>(std::move(*web));
}

Result<ConfigResponse> HTTPClient::CheckConfig(const Token& tok, std::string_view baseURL,
                                               std::string_view accessToken) {
  return checkConfigWithServer(tok, baseURL, accessToken, "");
}

Result<ConfigResponse> HTTPClient::CheckConfigForServer(const Token& tok, std::string_view baseURL,
                                                        std::string_view accessToken,
                                                        std::string_view serverID) {
  return checkConfigWithServer(tok, baseURL, accessToken, serverID);
}

Result<ConfigResponse> HTTPClient::checkConfigWithServer(const Token& tok, std::string_view baseURL,
                                                         std::string_view accessToken,
                                                         std::string_view serverID) const {
  if (!client) return Fail("uninitialized HTTP client");
  if (IsBlank(baseURL) || IsBlank(accessToken)) return Fail("empty base URL or token");

  auto parsed = net::ParseURL(baseURL);
  if (!parsed) return Fail(parsed.error());
  net::URL u = std::move(*parsed);

  std::string scheme = ToLowerASCII(u.Scheme);
  if (scheme != "http" && scheme != "https") return Fail("unsupported URL scheme");
  std::string host = u.Hostname();
  if (scheme == "http" && !isLoopbackHost(host)) {
    return Fail("insecure HTTP is allowed only for localhost");
  }
  if (u.Host.empty() || host.empty()) return Fail("invalid base URL host");
  if (!isAllowedHost(host)) return Fail("base URL host is not allowed");

  // Credentials, query and fragment of the base URL are dropped, so only the built path and
  // server_id are sent.
  u.HasUserInfo = false;
  u.Username.clear();
  u.Password.reset();
  u.RawQuery.clear();
  u.ForceQuery = false;
  u.Fragment.clear();
  u.RawFragment.clear();
  // The token is escaped exactly once: RawPath carries the escaped form.
  std::string escapedPath =
      TrimRightSlashes(u.EscapedPath()) + std::string(kConfigPath) + net::PathEscape(accessToken);
  // The decoded form goes to Path while RawPath keeps the escaped text, so the token's escapes
  // reach the wire as built. This fails on a malformed escape in the joined text.
  auto decodedPath = net::PathUnescape(escapedPath);
  if (!decodedPath) return Fail("invalid base URL path");
  u.Path = std::move(*decodedPath);
  u.RawPath = escapedPath;
  std::string id = TrimSpace(serverID);
  // Added only when the ID is non-blank after trimming.
  if (!id.empty()) u.RawQuery = "server_id=" + net::QueryEscape(id);

  // EndCall cancels the derived token on every return path, including early failures.
  Token callTok = Token::WithTimeout(tok, kCallBudget);
  struct EndCall {
    const Token& t;
    ~EndCall() { t.Cancel(); }
  } endCall{callTok};

  WebRequest req;
  req.method = "GET";
  req.url = u.String();
  req.headers = {{"Accept", "application/json"}};
  req.maxBody = kMaxBody;
  // Only a 200 body is read. Other statuses are judged by their code alone.
  req.wantBody = [](int status) { return status == 200; };
  auto resp = client->Do(callTok, req);
  if (!resp) return Fail(resp.error());

  if (resp->status == 404) return Fail(ErrConfigNotFound);
  if (resp->status == 410) return Fail(ErrConfigNoLongerValid);
  if (resp->status != 200) return Fail("unexpected status code from API");

  auto cfg = parseConfigResponseBody(resp->body);
  if (!cfg) return Fail(cfg.error());

  // The response header fills DeviceID only when the body left it blank.
  if (IsBlank(cfg->DeviceID)) cfg->DeviceID = TrimSpace(resp->Header(kDeviceIDHeader));

  bool hasLink = !IsBlank(cfg->VLESSURI);
  // A body with a share link, or one with protocol, server, uuid and a positive port, is accepted.
  // A negative or zero JSON port fails here unless a link is present.
  bool hasProfile = !IsBlank(cfg->Protocol) && !IsBlank(cfg->Server) && !IsBlank(cfg->UUID) &&
                    cfg->Port > 0;
  if (!hasLink && !hasProfile) return Fail("invalid response payload");

  // The display name falls back to the server address.
  if (IsBlank(cfg->ServerName) && !IsBlank(cfg->Server)) cfg->ServerName = cfg->Server;
  return cfg;
}

}  // namespace quarlo::api
