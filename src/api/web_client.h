// The HTTP client every request of the program goes through: one total time
// budget per request (connection, redirects and body together), a redirect
// policy of the caller's choosing, and a transport of its own that never uses
// a proxy. Safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/token.h"
#include "net/url.h"
#include "platform/http_transport.h"

namespace quarlo::api {

// Consulted before each redirect is followed, with the URL about to be
// requested and the URLs already requested, oldest first. A set error stops
// the request with that error.
using RedirectPolicy = std::function<Error(const net::URL& next, const std::vector<net::URL>& via)>;

// The rule used when a client has no policy of its own: follow up to ten.
Error DefaultRedirectPolicy(const net::URL& next, const std::vector<net::URL>& via);

struct WebRequest {
  std::string method = "GET";
  std::string url;
  platform::HTTPHeaders headers;
  size_t maxBody = 0;                        // zero: no cap
  std::function<bool(int status)> wantBody;  // empty: always read the body
};

// A redirect answer that is followed is never read; the answer returned is the
// last one.
using WebResponse = platform::HTTPTransportResponse;

struct WebClientOptions {
  Duration timeout{0};           // total per request; zero: the caller's token only
  RedirectPolicy checkRedirect;  // empty: DefaultRedirectPolicy
  std::shared_ptr<platform::HTTPTransport> transport;  // empty: a new one of its own
};

class WebClient {
 public:
  WebClient(Duration timeout, RedirectPolicy checkRedirect,
            std::shared_ptr<platform::HTTPTransport> transport);

  // Error texts name the method and the scheme and host only, never the
  // path or query, which may carry secrets.
  Result<WebResponse> Do(const Token& tok, const WebRequest& req) const;

 private:
  Duration timeout_;
  RedirectPolicy checkRedirect_;
  std::shared_ptr<platform::HTTPTransport> transport_;
};

Result<std::shared_ptr<WebClient>> NewWebClient(WebClientOptions opts = {});

}  // namespace quarlo::api
