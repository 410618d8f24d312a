// One HTTP(S) exchange on the OS's own stack: libcurl on Linux, WinHTTP on
// Windows. Deliberately dumb so both behave the same: redirects are never
// followed (the caller decides), no proxy is ever used (neither the
// environment's nor the system's), and server certificates are checked
// against the system's trust store. Redirect policy, time budgets and body
// caps live in the portable client above this seam.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/token.h"

namespace quarlo::platform {

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

// First value of header `name`, compared without regard to case; "" when absent.
std::string HeaderValue(const HTTPHeaders& headers, std::string_view name);

struct HTTPTransportRequest {
  std::string method = "GET";  // requests carry no body
  std::string url;             // absolute http:// or https:// URL, already escaped
  HTTPHeaders headers;
  // Limit for the whole exchange; zero leaves only the token's deadline.
  Duration timeout{0};
  // Bytes of body kept at most; the rest is not read and is no error. Zero: no cap.
  size_t maxBody = 0;
  // Consulted once the status is known; false skips the body entirely.
  std::function<bool(int status)> wantBody;
};

struct HTTPTransportResponse {
  int status = 0;
  HTTPHeaders headers;  // in the order received
  std::string body;
  bool bodyTruncated = false;  // maxBody cut the body short

  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
};

struct HTTPTransportOptions {
  // Tests only: a PEM file whose certificates are trusted besides the
  // system's. Not supported on Windows (NewHTTPTransport then fails).
  std::string extraCAFile;
};

// Safe for concurrent use: every RoundTrip is independent.
class HTTPTransport {
 public:
  virtual ~HTTPTransport() = default;
  // Fails with the token's error (ErrCanceled / ErrDeadlineExceeded) when the
  // token or the timeout ends first, else with the stack's own words.
  virtual Result<HTTPTransportResponse> RoundTrip(const Token& tok,
                                                  const HTTPTransportRequest& req) = 0;
};

Result<std::shared_ptr<HTTPTransport>> NewHTTPTransport(HTTPTransportOptions opts = {});

}  // namespace quarlo::platform
