// The client of the service's configuration API: per access token it returns
// the user's VLESS profile, as a ready share link, as structured fields or as
// a base64 list of share links. Only HTTPS (or plain HTTP to this machine)
// to the service's own hosts is ever contacted.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/web_client.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/token.h"
#include "net/url.h"
#include "platform/http_transport.h"

namespace quarlo::api {

extern const Error ErrConfigNotFound;       // "config not found" (HTTP 404)
extern const Error ErrConfigNoLongerValid;  // "config is no longer valid" (HTTP 410)

// The service's own domains; a host is acceptable when it is one of them or a
// subdomain of one.
inline constexpr std::array<std::string_view, 2> serviceDomains = {"quarlotun.com", "quarlotun.net"};

// The API's answer. Texts are kept as received; consumers trim.
struct ConfigResponse {
  std::string VLESSURI;                       // "vless_uri"
  std::string ServerName;                     // "server_name"
  std::string Region;                         // "region"
  std::string DeviceID;                       // "device_id"
  std::vector<std::string> SubscriptionURIs;  // "subscription_uris"
  std::string Protocol;                       // "protocol"
  std::string Security;                       // "security"
  std::string Server;                         // "server"
  std::string Transport;                      // "transport"
  std::string UUID;                           // "uuid"
  int32_t Port = 0;                           // "port"
  std::string SNI;                            // "sni"
  std::string PBK;                            // "pbk"
  std::string SID;                            // "sid"
  std::string FP;                             // "fp"
  std::string Flow;                           // "flow"
  std::string SPX;                            // "spx"
  std::string WSHost;                         // "host"
  std::string WSPath;                         // "path"
  std::string ServiceName;                    // "serviceName"
  std::string Authority;                      // "authority"

  bool operator==(const ConfigResponse&) const = default;
};

// What activation and the coordinator need from the API; tests substitute it.
class APIClient {
 public:
  virtual ~APIClient() = default;
  virtual Result<ConfigResponse> CheckConfig(const Token& tok, std::string_view baseURL,
                                             std::string_view accessToken) = 0;
  virtual Result<ConfigResponse> CheckConfigForServer(const Token& tok, std::string_view baseURL,
                                                      std::string_view accessToken,
                                                      std::string_view serverID) = 0;
};

class HTTPClient final : public APIClient {
 public:
  explicit HTTPClient(std::shared_ptr<WebClient> c) : client(std::move(c)) {}

  Result<ConfigResponse> CheckConfig(const Token& tok, std::string_view baseURL,
                                     std::string_view accessToken) override;
  Result<ConfigResponse> CheckConfigForServer(const Token& tok, std::string_view baseURL,
                                              std::string_view accessToken,
                                              std::string_view serverID) override;
  Result<ConfigResponse> checkConfigWithServer(const Token& tok, std::string_view baseURL,
                                               std::string_view accessToken,
                                               std::string_view serverID) const;

  std::shared_ptr<WebClient> client;  // shared by every call
};

// At most two redirects, each to the first request's host and scheme (the
// port may differ).
Error CheckConfigRedirect(const net::URL& next, const std::vector<net::URL>& via);

struct HTTPClientOptions {
  Duration timeout = std::chrono::seconds(12);
  RedirectPolicy checkRedirect = CheckConfigRedirect;
  std::shared_ptr<platform::HTTPTransport> transport;  // empty: a transport of its own
};

// When no transport can be made, every call fails with "uninitialized HTTP client".
std::shared_ptr<HTTPClient> NewHTTPClient(HTTPClientOptions opts = {});

// Same host name (ignoring case, port and IPv6 brackets) and same scheme.
bool sameHost(const net::URL* a, const net::URL* b);
bool isAllowedHost(std::string_view host);
bool isLoopbackHost(std::string_view host);

// A JSON object, or else base64 of LF-separated lines of which the "vless://"
// ones are kept.
Result<ConfigResponse> parseConfigResponseBody(std::string_view body);

}  // namespace quarlo::api
