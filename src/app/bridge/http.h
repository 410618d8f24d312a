// The small piece of HTTP/1.1 the loopback transport speaks: one request per
// connection, a head of at most a few kilobytes, a body with Content-Length.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quarlo::app {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: "/bridge/call", "/?t=..."
  std::string path;    // the target before "?"
  std::string query;   // after "?", still percent-encoded
  HttpHeaders headers;  // names lower-cased, values trimmed
  std::string body;

  // The value of a header sent exactly once; nothing when it is missing or
  // repeated (a repeated Host or Origin is never trusted).
  std::optional<std::string> Single(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of a header joined with `sep`.
  std::string Joined(std::string_view name, std::string_view sep) const;
};

// Parses the request line and the header fields (the text before the empty
// line). Only the origin form of the target ("/path?query") is accepted.
Result<HttpRequest> ParseRequestHead(std::string_view head);

// The first value of `key` in a query string, percent-decoded ("+" is a
// blank); nothing when absent or badly encoded.
std::optional<std::string> QueryParam(std::string_view query, std::string_view key);
// The value of cookie `name` in a Cookie header.
std::optional<std::string> CookieValue(std::string_view cookieHeader, std::string_view name);

std::string_view StatusText(int status);
// "HTTP/1.1 200 OK\r\n" + headers + "\r\n".
std::string ResponseHead(int status, const HttpHeaders& headers);

// Compares secrets without an early exit on the first differing byte.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace quarlo::app
