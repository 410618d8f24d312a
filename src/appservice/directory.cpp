#include <atomic>

#include "appservice/service.h"
#include "base/text.h"
#include "net/url.h"
#include "platform/paths.h"

namespace quarlo::appservice {
namespace {

constexpr Duration kServersBudget = 12s;

}  // namespace

Result<std::vector<ServerDTO>> Service::fetchServers(const Token& tok, bool probe) {
  std::string baseURL, accessToken;
  std::vector<std::string> links;
  {
    std::lock_guard lock(mu);
    baseURL = TrimSpace(activation.BaseURL);
    accessToken = TrimSpace(activation.Token);
    links = activation.SubscriptionURIs;
  }
  if (baseURL.empty()) {
    baseURL = TrimSpace(opts.fallbackBaseURL ? *opts.fallbackBaseURL : platform::Getenv(kAPIBaseURLEnv));
  }
  if (baseURL.empty()) return Fail(std::string(kErrBaseURLMissing));

  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  std::string target = baseURL + "/api/v1/servers";
  // A URL that does not parse is the request's own error; it never carries
  // the token, which is added only to a parsed URL.
  auto parsed = net::ParseURL(target);
  if (!parsed) return Fail(parsed.error());
  if (!accessToken.empty()) {
    net::Values q = parsed->Query();
    q.Set("token", accessToken);
    parsed->RawQuery = q.Encode();
    target = parsed->String();
  }
  if (!httpClient) return Fail(std::string(kErrServersNetwork));

  api::WebRequest req;
  req.url = std::move(target);
  req.headers = {{"Accept", "application/json"}};
  req.maxBody = kMaxServersBody;
  // A failure after a 200 arrived is a failure to read its body.
  auto okStatusSeen = std::make_shared<std::atomic<bool>>(false);
  req.wantBody = [okStatusSeen](int status) {
    if (status != 200) return false;
    okStatusSeen->store(true);
    return true;
  };
  auto resp = httpClient->Do(tok, req);
  if (!resp) {
    // The cause is not passed on: it would only name the transport's view.
    return Fail(std::string(okStatusSeen->load() ? kErrServersRead : kErrServersNetwork));
  }
  if (resp->status == 401 || resp->status == 403 || resp->status == 404) {
    return Fail(std::string(kErrServersUnavailable));
  }
  if (resp->status != 200) return Fail(std::string(kErrServersTemporary));

  auto entries = DecodeServersBody(resp->body);
  if (!entries) return Fail(entries.error());
  std::vector<ServerDTO> list;
  list.reserve(entries->size());
  for (const auto& e : *entries) list.push_back(MapAdminServer(e));
  if (probe) pingServers(tok, list);
  SortServers(list);
  if (links.empty()) return list;

  // The activation's own links narrow the list to their servers, or stand in
  // for it when the API knows none of them.
  auto filtered = filterServersBySubscriptionURIs(list, links);
  if (!filtered.empty()) return filtered;
  auto built = buildServersFromSubscriptionURIs(links);
  if (!built.empty()) {
    if (probe) pingServers(tok, built);
    SortServers(built);
    return built;
  }
  return list;
}

Result<std::vector<ServerDTO>> Service::refreshServers(const Token& tok, bool force, bool probe) {
  std::vector<ServerDTO> cached;
  std::optional<SteadyClock::time_point> at;
  {
    std::lock_guard lock(mu);
    cached = copyServers(servers);
    at = serversAt;
  }
  if (!force && !cached.empty() && at && SteadyClock::now() - *at < opts.serversFreshFor) return cached;

  auto fetched = fetchServers(tok, probe);
  if (!fetched) {
    // A stale list is better than none.
    if (!cached.empty()) return cached;
    return Fail(fetched.error());
  }
  std::lock_guard lock(mu);
  servers = copyServers(*fetched);
  serversAt = SteadyClock::now();
  return copyServers(servers);
}

Result<std::vector<ServerDTO>> Service::GetServers() {
  Token tok = Token::WithTimeout(Token(), kServersBudget);
  auto out = refreshServers(tok, true, true);
  tok.Cancel();
  return out;
}

Result<std::vector<ServerDTO>> Service::serversForConnect(const Token& tok, bool refresh) {
  std::vector<ServerDTO> cached;
  {
    std::lock_guard lock(mu);
    cached = copyServers(servers);
  }
  if (!cached.empty()) return cached;
  if (refresh) return refreshServers(tok, false, false);
  return std::vector<ServerDTO>{};
}

}  // namespace quarlo::appservice
