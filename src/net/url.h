// RFC 3986 URLs, parsed and printed the way the service and the engine's
// share links expect (Go's net/url is the reference behaviour: the same
// accepted inputs, the same fields, the same escaping).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarlo::net {

// Query parameters. Keys are kept sorted, so Encode() is canonical.
class Values {
 public:
  // First value of `key`, or "" when absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string key, std::string value);
  void Add(std::string key, std::string value);
  void Del(std::string_view key);
  const std::vector<std::string>* All(std::string_view key) const;
  // "a=1&b=x+y", keys sorted, values QueryEscape'd.
  std::string Encode() const;
  bool Empty() const { return m_.empty(); }
  const std::map<std::string, std::vector<std::string>, std::less<>>& Map() const { return m_; }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> m_;
};

// Parses "a=1&b=2" ("+" is a blank, "%XX" a byte; a pair without "=" has an
// empty value). Pairs that fail to unescape, and pairs holding a raw ";", are
// skipped; the first such failure is returned beside the values that did
// parse.
Values ParseQuery(std::string_view raw, Error* firstError = nullptr);

struct URL {
  std::string Scheme;        // lower-cased by ParseURL
  std::string Opaque;        // "mailto:x" style URLs only
  bool HasUserInfo = false;  // an "@" precedes the host (user info may still be empty)
  std::string Username;      // decoded
  std::optional<std::string> Password;  // decoded; set when a ':' is in the user info
  std::string Host;          // "host", "host:port", "[v6]:port" as written (bracketed)
  std::string Path;          // decoded
  std::string RawPath;       // escaped path when it differs from the default escaping
  bool ForceQuery = false;   // a '?' with nothing after it
  std::string RawQuery;      // without '?'
  std::string Fragment;      // decoded, without '#'
  std::string RawFragment;
  bool OmitHost = false;     // "scheme:/path": no authority at all

  bool IsAbs() const { return !Scheme.empty(); }

  // Host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // Port digits after the host, or "" when there is none.
  std::string Port() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  Values Query() const;  // ParseQuery(RawQuery), errors ignored
  // "path?query" (or "opaque?query") as sent in an HTTP request line.
  std::string RequestURI() const;
  // `ref` taken relative to this URL, as a redirect's Location is.
  URL ResolveReference(const URL& ref) const;
  std::string String() const;
};

// Rejects bad percent-escapes, ASCII control characters, a non-numeric port
// and malformed hosts with an error naming the input, like
// `parse "vless://x@h:ab": invalid port ":ab" after host`.
Result<URL> ParseURL(std::string_view raw);

// Escaping as used in query components ("+" for blank) and in one path segment.
std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

// A double-quoted literal the way Go's %q writes one: quotes and
// backslashes escaped, controls, invisible characters and bytes that are
// not UTF-8 as escapes. Safe to put a hostile value into an error or a log
// line.
std::string Quote(std::string_view s);

}  // namespace quarlo::net
