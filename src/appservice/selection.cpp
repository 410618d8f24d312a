/*
 * Keeps the user's server choice and turns it into the server override a connect uses.
 * SetServerSelection checks and normalises the choice, then stores it under mu. At connect time,
 * resolveConnectOverride resolves the mode again against the list that serversForConnect returns.
 */
#include "appservice/service.h"
#include "base/text.h"

namespace quarlo::appservice {

ServerSelectionDTO Service::GetServerSelection() {
  std::lock_guard lock(mu);
  return selection;
}

Result<ServerSelectionDTO> Service::SetServerSelection(std::string_view mode, std::string_view serverID) {
  // The mode is trimmed and lower-cased, so " Manual " is stored as "manual"; the ID is only
  // trimmed and keeps its case.
  std::string m = ToLowerASCII(TrimSpace(mode));
  if (m != "auto" && m != "manual") return Fail(std::string(kErrInvalidServerMode));
  std::string id = TrimSpace(serverID);
  if (m == "manual" && id.empty()) return Fail(std::string(kErrServerIDRequired));
  std::lock_guard lock(mu);
  selection = ServerSelectionDTO{std::move(m), std::move(id)};
  return selection;
}

Result<std::optional<core::ServerOverride>> Service::resolveConnectOverride(const Token& tok, std::string_view mode,
                                                                            std::string_view serverID) {
  using Override = std::optional<core::ServerOverride>;
  std::string m = ToLowerASCII(TrimSpace(mode));
  if (m.empty()) m = "auto";
  if (m == "auto") {
    // Without a list the activation's own link is used.
    auto list = serversForConnect(tok, true);
    // A failed list or a list with no available server gives no override rather than an error, so
    // an auto connect goes on.
    if (!list) return Override();
    auto best = pickBestServer(*list);
    if (!best) return Override();
    return Override(toServerOverride(*best));
  }
  if (m == "manual") {
    std::string id = TrimSpace(serverID);
    if (id.empty()) return Fail(std::string(kErrManualNeedsServer));
    auto list = serversForConnect(tok, true);
    // Unlike auto, a manual choice fails outright when the list cannot be had.
    if (!list) return Fail(list.error());
    for (const auto& s : *list) {
      // IDs match without regard to case, and the first match decides, even when it is unavailable
      // and a later entry with the same ID is available.
      if (!EqualFold(s.ID, id)) continue;
      if (!s.Available) return Fail(std::string(kErrServerUnavailable));
      return Override(toServerOverride(s));
    }
    return Fail(std::string(kErrServerNotFound));
  }
  // Any other mode text gives no override, as auto does without a list.
  return Override();
}

}  // namespace quarlo::appservice
