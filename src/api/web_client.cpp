/*
 * Carries out WebClient::Do as a loop of transport round trips. From the second hop on, each URL
 * first goes to the redirect policy. It must then be http or https with a host, is sent without
 * its fragment, and is recorded in via. A 3xx answer with a Location resolves the next URL; any
 * other answer is returned. One token per request, derived from the caller's with the client
 * timeout, bounds all hops together. NewWebClient creates a transport when none is given.
 */
#include "api/web_client.h"

#include "base/text.h"

namespace quarlo::api {
namespace {

// Used with via, which includes the first URL: the stop comes just before the eleventh URL would
// be requested.
constexpr size_t kDefaultMaxRedirects = 10;

// Other 3xx codes such as 300 or 304 are returned to the caller as they are.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "Get \"https://host:port\": " — the path and query are left out on purpose.
std::string ErrorPrefix(const std::string& method, const net::URL& u) {
  // "POST" prints as "Post" and an empty method as "Get". Host keeps any port.
  std::string m = method.empty() ? "Get" : method.substr(0, 1) + ToLowerASCII(method.substr(1));
  return m + " \"" + u.Scheme + "://" + u.Host + "\": ";
}

Error WithPrefix(const std::string& method, const net::URL& u, const Error& cause) {
  return Error::Wrapped(ErrorPrefix(method, u) + cause.Text(), cause);
}

}  // namespace

Error DefaultRedirectPolicy(const net::URL&, const std::vector<net::URL>& via) {
  if (via.size() >= kDefaultMaxRedirects) return Error("stopped after 10 redirects");
  return Error();
}

WebClient::WebClient(Duration timeout, RedirectPolicy checkRedirect,
                     std::shared_ptr<platform::HTTPTransport> transport)
    : timeout_(timeout),
      checkRedirect_(checkRedirect ? std::move(checkRedirect) : RedirectPolicy(DefaultRedirectPolicy)),
      transport_(std::move(transport)) {}

Result<WebResponse> WebClient::Do(const Token& tok, const WebRequest& req) const {
  if (!transport_) return Fail("http client has no transport");
  auto parsed = net::ParseURL(req.url);
  // The parser's own text would quote the whole URL.
  if (!parsed) return Fail("invalid request URL");

  // With no positive timeout, a cancellable child token is still made, so EndBudget can end it on
  // every return.
  Token budget = timeout_ > Duration::zero() ? Token::WithTimeout(tok, timeout_) : Token::WithCancel(tok);
  struct EndBudget {
    const Token& t;
    ~EndBudget() { t.Cancel(); }
  } endBudget{budget};

  std::string method = req.method.empty() ? "GET" : req.method;
  net::URL cur = std::move(*parsed);
  std::vector<net::URL> via;
  while (true) {
    // A redirect's target goes to the policy first, whatever its scheme or
    // host: a policy that pins the host names a target without one, or on
    // another scheme, in its own words.
    if (!via.empty()) {
      if (Error err = checkRedirect_(cur, via)) return Fail(WithPrefix(method, cur, err));
    }
    std::string scheme = ToLowerASCII(cur.Scheme);
    if (scheme != "http" && scheme != "https") {
      return Fail(ErrorPrefix(method, cur) + "unsupported protocol scheme \"" + cur.Scheme + "\"");
    }
    if (cur.Host.empty()) return Fail(ErrorPrefix(method, cur) + "no host in request URL");

    // Only the copy loses the fragment; cur keeps it for via and for resolving the next Location.
    net::URL target = cur;
    target.Fragment.clear();
    target.RawFragment.clear();
    platform::HTTPTransportRequest treq;
    treq.method = method;
    treq.url = target.String();
    treq.headers = req.headers;
    treq.maxBody = req.maxBody;
    // Captures req by reference, which is only valid during this call's RoundTrip. Redirect bodies
    // are never read.
    treq.wantBody = [&req](int status) {
      if (IsRedirect(status)) return false;
      return !req.wantBody || req.wantBody(status);
    };
    // Every hop shares one budget, so redirects cannot extend the total time.
    auto resp = transport_->RoundTrip(budget, treq);
    if (!resp) return Fail(WithPrefix(method, cur, resp.error()));
    // The URL is recorded only after a successful round trip, so the policy sees hops that were
    // actually requested.
    via.push_back(cur);

    if (!IsRedirect(resp->status)) return resp;
    std::string location = resp->Header("Location");
    if (location.empty()) return resp;  // nothing to follow: the caller sees the 3xx
    auto ref = net::ParseURL(location);
    if (!ref) return Fail(ErrorPrefix(method, cur) + "failed to parse Location header");
    // 301, 302 and 303 turn other methods into GET; 307 and 308 keep the method. Headers are kept
    // either way.
    if ((resp->status == 301 || resp->status == 302 || resp->status == 303) && method != "GET" &&
        method != "HEAD") {
      method = "GET";
    }
    // A relative Location is resolved against the URL just requested.
    cur = cur.ResolveReference(*ref);
  }
}

Result<std::shared_ptr<WebClient>> NewWebClient(WebClientOptions opts) {
  if (!opts.transport) {
    auto transport = platform::NewHTTPTransport();
    if (!transport) return Fail(transport.error());
    opts.transport = std::move(*transport);
  }
  return std::make_shared<WebClient>(opts.timeout, std::move(opts.checkRedirect),
                                     std::move(opts.transport));
}

}  // namespace quarlo::api
