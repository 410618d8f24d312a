#include "core/access.h"

#include <map>
#include <regex>

#include "authlink/authlink.h"
#include "base/text.h"
#include "net/url.h"

namespace quarlo::core {
namespace {

constexpr std::string_view kMsgEmptyInput = "Пожалуйста, вставьте ссылку на конфиг.";
constexpr std::string_view kMsgDirectVLESS = "VLESS ссылка принята. Подключение будет выполнено напрямую.";
constexpr std::string_view kMsgBadLink =
    "Некорректная ссылка. Ожидается формат .../config/TOKEN или vless://...";
constexpr std::string_view kMsgDeferred = "Ссылка принята. Проверка на сервере будет при подключении.";
constexpr std::string_view kMsgIncomplete = "Сервер вернул неполную конфигурацию.";
constexpr std::string_view kMsgReady = "Конфигурация проверена и готова к подключению.";
constexpr std::string_view kMsgNotFound = "Конфигурация не найдена. Проверьте ссылку.";
constexpr std::string_view kMsgGone = "Ссылка устарела. Запросите новую конфигурацию.";
constexpr std::string_view kMsgCheckFailed = "Не удалось проверить конфигурацию на сервере.";

constexpr const char* kUUIDPattern =
    "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";

// Error texts for each caller, one for each check BuildVLESSURI makes.
struct BuildErrors {
  const char* absent;
  const char* protocol;
  const char* incomplete;
  const char* uuid;
  const char* reality;
};

constexpr BuildErrors kActivationErrors{
    "nil response", "unsupported protocol", "incomplete payload", "invalid uuid",
    "reality params are incomplete"};
constexpr BuildErrors kStructuredErrors{
    "nil config response", "unsupported protocol in structured payload",
    "incomplete structured payload",
    "server returned invalid vless id: expected uuid in structured payload",
    "server returned incomplete reality config: missing sni/pbk"};

Result<std::string> BuildVLESSURI(const api::ConfigResponse* resp, const BuildErrors& errs,
                                  const std::regex& uuidPattern) {
  if (!resp) return Fail(errs.absent);
  // Protocol is compared trimmed and without regard to ASCII case, so " VLESS " passes.
  if (!EqualFoldASCII(TrimSpace(resp->Protocol), "vless")) return Fail(errs.protocol);

  std::string userID = TrimSpace(resp->UUID);
  std::string server = TrimSpace(resp->Server);
  // Port must be positive; zero or a negative value counts as incomplete.
  if (userID.empty() || server.empty() || resp->Port <= 0) return Fail(errs.incomplete);
  // regex_match needs the whole trimmed id to match. Both callers compile the pattern
  // case-insensitive.
  if (!std::regex_match(userID, uuidPattern)) return Fail(errs.uuid);

  // Keys in byte order, which is the order the link lists them in.
  std::map<std::string, std::string> query;
  // Empty or blank optional fields are left out of the link rather than sent as an empty value.
  auto putIfSet = [&query](const char* key, const std::string& value) {
    std::string v = TrimSpace(value);
    if (!v.empty()) query[key] = std::move(v);
  };

  // Blank security becomes none and blank transport becomes tcp, so these two keys are always
  // present.
  std::string security = ToLowerASCII(TrimSpace(resp->Security));
  if (security.empty()) security = "none";
  std::string network = ToLowerASCII(TrimSpace(resp->Transport));
  if (network.empty()) network = "tcp";
  query["security"] = security;
  query["type"] = network;
  putIfSet("flow", resp->Flow);

  if (security == "reality") {
    std::string sni = TrimSpace(resp->SNI);
    // SNI falls back to ServerName. Reality needs both SNI and PBK, or the build fails.
    if (sni.empty()) sni = TrimSpace(resp->ServerName);
    std::string pbk = TrimSpace(resp->PBK);
    if (sni.empty() || pbk.empty()) return Fail(errs.reality);
    query["sni"] = sni;
    query["pbk"] = pbk;
    std::string fp = TrimSpace(resp->FP);
    query["fp"] = fp.empty() ? "chrome" : fp;
    putIfSet("sid", resp->SID);
    putIfSet("spx", resp->SPX);
  }
  if (network == "ws") {
    putIfSet("host", resp->WSHost);
    putIfSet("path", resp->WSPath);
  }
  if (network == "grpc") {
    putIfSet("serviceName", resp->ServiceName);
    putIfSet("authority", resp->Authority);
  }

  std::string encoded;
  for (const auto& [key, value] : query) {
    if (!encoded.empty()) encoded += '&';
    encoded += net::QueryEscape(key) + "=" + net::QueryEscape(value);
  }
  return "vless://" + userID + "@" + server + ":" + std::to_string(resp->Port) + "?" + encoded;
}

ActivateOutcome Failure(std::string_view message) { return {ActivateResult{}, std::string(message), false}; }

}  // namespace

std::string mapActivationAPIError(const Error& err) {
  // Only the two known API errors get their own text; any other error maps to the generic
  // check-failed message.
  if (Is(err, api::ErrConfigNotFound)) return std::string(kMsgNotFound);
  if (Is(err, api::ErrConfigNoLongerValid)) return std::string(kMsgGone);
  return std::string(kMsgCheckFailed);
}

std::optional<std::string> normalizeDirectVLESS(std::string_view text) {
  std::string link = TrimSpace(text);
  if (link.empty()) return std::nullopt;
  // A cheap case-insensitive prefix check before parsing; the parsed scheme is checked again
  // afterwards.
  if (!HasPrefix(ToLowerASCII(link), "vless://")) return std::nullopt;
  auto u = net::ParseURL(link);
  if (!u || !EqualFoldASCII(u->Scheme, "vless")) return std::nullopt;
  // A link counts as direct only with a non-blank host and user info; otherwise the access-link
  // path is tried.
  if (IsBlank(u->Host) || !u->HasUserInfo) return std::nullopt;
  return link;
}

std::string deriveDeviceIDFromVLESS(std::string_view link) {
  auto u = net::ParseURL(TrimSpace(link));
  if (!u || !u->HasUserInfo) return "";
  return TrimSpace(u->Username);
}

Result<std::string> buildVLESSURIFromActivationPayload(const api::ConfigResponse* resp) {
  // As a function-local static, the pattern compiles once, on the first call.
  static const std::regex uuidPattern(kUUIDPattern, std::regex::icase);
  return BuildVLESSURI(resp, kActivationErrors, uuidPattern);
}

Result<std::string> buildVLESSURIFromStructuredPayload(const api::ConfigResponse* resp) {
  static const std::regex uuidPattern(kUUIDPattern, std::regex::icase);
  return BuildVLESSURI(resp, kStructuredErrors, uuidPattern);
}

ActivateOutcome ActivateAccess(const Token& tok, const std::shared_ptr<api::APIClient>& api,
                               std::string_view input) {
  std::string text = authlink::NormalizeInput(input);
  if (text.empty()) return Failure(kMsgEmptyInput);

  // Direct links skip the server; only the link and, when it parses, its hostname are stored.
  if (auto link = normalizeDirectVLESS(text)) {
    ActivateResult r;
    r.VLESSURI = std::move(*link);
    if (auto u = net::ParseURL(text)) r.ServerName = TrimSpace(u->Hostname());
    return {std::move(r), std::string(kMsgDirectVLESS), true};
  }

  authlink::LinkParts parts = authlink::ExtractLinkParts(text);
  if (!parts.OK) return Failure(kMsgBadLink);

  ActivateResult r;
  r.BaseURL = std::move(parts.BaseURL);
  r.Token = std::move(parts.Token);
  // Without a client the link is accepted unchecked. Only BaseURL and Token are kept.
  if (!api) return {std::move(r), std::string(kMsgDeferred), true};

  auto resp = api->CheckConfig(tok, r.BaseURL, r.Token);
  if (!resp) return Failure(mapActivationAPIError(resp.error()));

  std::string link = TrimSpace(resp->VLESSURI);
  // A link sent by the server wins; only when it is blank is one built from the structured fields.
  if (link.empty()) {
    auto built = buildVLESSURIFromActivationPayload(&*resp);
    if (!built) return Failure(kMsgIncomplete);
    link = std::move(*built);
  }

  r.VLESSURI = link;
  r.SubscriptionURIs = resp->SubscriptionURIs;
  r.ServerName = TrimSpace(resp->ServerName);
  r.Region = TrimSpace(resp->Region);
  r.DeviceID = TrimSpace(resp->DeviceID);
  // When the answer has no DeviceID, the link's user id is used, or an empty string when the link
  // has none.
  if (r.DeviceID.empty()) r.DeviceID = deriveDeviceIDFromVLESS(link);
  return {std::move(r), std::string(kMsgReady), true};
}

}  // namespace quarlo::core
