/*
 * Turns pasted text into an access link's base URL and token, with no network access. The text is
 * trimmed, parsed as a URL and checked for scheme, host, user info and ASCII host. Then the path
 * segment after the last "/config/" is percent-decoded and checked as a token. Any failed check
 * returns an empty LinkParts with OK false.
 */
#include "authlink/authlink.h"

#include "authlink/ip_literal.h"
#include "base/text.h"
#include "net/url.h"

namespace quarlo::authlink {
namespace {

constexpr std::string_view kConfigSegment = "/config/";
constexpr size_t kMinTokenLen = 32;
constexpr size_t kMaxTokenLen = 512;

bool IsTokenByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::string NormalizeInput(std::string_view input) { return TrimSpace(input); }

bool ValidateTokenFormat(std::string_view token) {
  if (token.size() < kMinTokenLen || token.size() > kMaxTokenLen) return false;
  for (unsigned char c : token) {
    if (!IsTokenByte(c)) return false;
  }
  return true;
}

bool isASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c > 0x7F) return false;
  }
  return true;
}

bool isLoopbackHost(std::string_view host) {
  std::string h = TrimSpace(host);
  if (EqualFoldASCII(h, "localhost")) return true;
  auto ip = ParseIPLiteral(h);
  return ip && ip->IsLoopback();
}

LinkParts ExtractLinkParts(std::string_view input) {
  std::string text = NormalizeInput(input);
  if (text.empty()) return {};

  auto parsed = net::ParseURL(text);
  if (!parsed) return {};
  const net::URL& u = *parsed;

  std::string scheme = ToLowerASCII(u.Scheme);
  if (scheme != "http" && scheme != "https") return {};

  std::string host = u.Hostname();
  // Plain HTTP only ever reaches this machine.
  if (scheme == "http" && !isLoopbackHost(host)) return {};
  if (u.Host.empty() || host.empty()) return {};
  if (u.HasUserInfo) return {};
  if (!isASCII(host)) return {};

  std::string path = u.EscapedPath();
  // rfind takes the last "/config/", so "/a/config/x/config/<token>" yields the segment after the
  // second one.
  size_t at = path.rfind(kConfigSegment);
  if (at == std::string::npos) return {};
  std::string_view rest = std::string_view(path).substr(at + kConfigSegment.size());
  if (rest.empty()) return {};
  // The candidate ends at the next slash, so "/config/<token>/extra" still yields the token.
  std::string_view candidate = rest.substr(0, rest.find('/'));

  auto token = net::PathUnescape(candidate);
  if (!token || !ValidateTokenFormat(*token)) return {};

  // BaseURL is built from u.Host rather than the checked hostname, so it keeps the authority as
  // parsed and drops the path.
  return LinkParts{scheme + "://" + u.Host, std::move(*token), true};
}

}  // namespace quarlo::authlink
