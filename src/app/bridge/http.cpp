/*
 * Parses and writes the narrow slice of HTTP the loopback server handles. ParseRequestHead splits
 * the head into lines, checks the request line and each header field, and fills an HttpRequest
 * whose header list keeps every occurrence in arrival order, so Single, Has and Joined can tell a
 * missing header from a repeated one. QueryParam and CookieValue pull one value out of text
 * already split off the request. ResponseHead and StatusText build an answer's head, and
 * ConstantTimeEqual compares secrets.
 */
#include "app/bridge/http.h"

#include "base/text.h"

namespace quarlo::app {
namespace {

// The characters allowed in HTTP methods and field names are letters, digits and the listed
// punctuation; a blank, a colon or any other byte makes IsToken fail.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  // An empty string is never a token, so an empty method or a header line that starts with ':' is
  // refused.
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Returns -1 for a non-hex character, so the caller can refuse the whole escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form-style text: '+' becomes a blank and '%' plus two hex digits becomes one byte, so
// "a+b" gives "a b". A '%' without two hex digits after it, as in "50%" or "%4g", makes the whole
// result nothing rather than passing it through.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // The escape needs positions i+1 and i+2. For "%4" (size 2, i 0) the test 2 >= 2 refuses it.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      // Together with the loop's ++i, this steps over all three characters of the escape.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Every header is visited instead of stopping at the first match, so a second occurrence turns the
// answer into nothing. Names are compared exactly, so callers pass lower-case names to match the
// parser.
std::optional<std::string> HttpRequest::Single(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [k, v] : headers) {
    if (k != name) continue;
    if (found) return std::nullopt;
    found = v;
  }
  return found;
}

bool HttpRequest::Has(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return true;
  }
  return false;
}

// Empty when the header is absent; the values keep the order in which they arrived.
std::string HttpRequest::Joined(std::string_view name, std::string_view sep) const {
  std::string out;
  bool first = true;
  for (const auto& [k, v] : headers) {
    if (k != name) continue;
    if (!first) out += sep;
    out += v;
    first = false;
  }
  return out;
}

// Splits on '\n' and strips one trailing '\r' per line, so heads with CRLF and with bare LF both
// parse. Trailing empty lines are dropped, but an empty line between fields is refused below.
Result<HttpRequest> ParseRequestHead(std::string_view head) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= head.size()) {
    size_t nl = head.find('\n', start);
    std::string_view line = head.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty()) return Fail("empty request");

  HttpRequest req;
  std::string_view first = lines[0];
  // The request line must hold exactly two blanks. "GET /a HTTP/1.1" passes, while "GET /a b
  // HTTP/1.1" (a third blank) or "GET /a" (no second blank) is malformed.
  size_t sp1 = first.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || first.find(' ', sp2 + 1) != std::string_view::npos) {
    return Fail("malformed request line");
  }
  req.method = std::string(first.substr(0, sp1));
  req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = first.substr(sp2 + 1);
  if (!IsToken(req.method)) return Fail("malformed method");
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return Fail("unsupported protocol version");
  // Only origin-form targets starting with '/' pass, so an absolute URL or '*' is refused.
  if (req.target.empty() || req.target[0] != '/') return Fail("unsupported request target");
  for (char c : req.target) {
    // Bytes 0x00 to 0x20 and DEL are refused in the target; bytes above 0x7F pass.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return Fail("malformed request target");
  }
  // The first '?' splits the path from the query. A target without one leaves query empty.
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);

  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // Reached only for an empty line between fields, because trailing ones were removed above.
    if (line.empty()) return Fail("malformed header");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return Fail("malformed header");
    std::string_view value = line.substr(colon + 1);
    for (char c : value) {
      // A value may hold tabs, but no other control byte and no DEL; bytes above 0x7F pass.
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return Fail("malformed header");
    }
    // Names are lower-cased and values trimmed here, which is what the lower-case lookups through
    // Single and Has rely on.
    req.headers.emplace_back(ToLowerASCII(line.substr(0, colon)), TrimSpace(value));
  }
  return req;
}

// Keys are decoded before they are compared, so the part "a+b=1" matches the key "a b". A part
// whose key is badly encoded is skipped. A matching key without '=' yields an empty string, and
// the first match wins even if its value then fails to decode.
std::optional<std::string> QueryParam(std::string_view query, std::string_view key) {
  for (const auto& part : Split(query, "&")) {
    std::string_view p(part);
    size_t eq = p.find('=');
    auto k = PercentDecode(p.substr(0, eq));
    if (!k || *k != key) continue;
    if (eq == std::string_view::npos) return std::string();
    return PercentDecode(p.substr(eq + 1));
  }
  return std::nullopt;
}

// Each ';'-separated item is trimmed and split at its first '=', so "a=1; b=x=y" gives "x=y" for
// b. Items without '=' are skipped, and the first item with a matching name wins.
std::optional<std::string> CookieValue(std::string_view cookieHeader, std::string_view name) {
  for (const auto& part : Split(cookieHeader, ";")) {
    std::string item = TrimSpace(part);
    size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    if (TrimSpace(std::string_view(item).substr(0, eq)) != name) continue;
    return TrimSpace(std::string_view(item).substr(eq + 1));
  }
  return std::nullopt;
}

// Only the statuses this server sends have names; any other number gets the generic text.
std::string_view StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Headers go out in the order given, each as "name: value" followed by CRLF, and a blank line ends
// the head.
std::string ResponseHead(int status, const HttpHeaders& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  return out;
}

// Values of different lengths return false at once. For equal lengths every byte pair is XOR-ed
// into diff, so the loop covers the full length wherever the first difference lies.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace quarlo::app
