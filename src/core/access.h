// Activation, the sign-in step: the user pastes an access link of the service
// or a ready VLESS share link, and it becomes the ActivateResult from which
// every later connection is made, with a short Russian sentence for the user.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "base/error.h"
#include "base/token.h"
#include "settings/activation.h"

namespace quarlo::core {

// The result of a successful activation is the record the activation store
// keeps, so what is saved and loaded is exactly what activation gave.
using ActivateResult = settings::ActivationData;

// When ok is false the result is empty and the message says why.
struct ActivateOutcome {
  ActivateResult result;
  std::string message;
  bool ok = false;
};

// `api` may be empty: the profile is then fetched at connect time. `tok`
// bounds the API request.
ActivateOutcome ActivateAccess(const Token& tok, const std::shared_ptr<api::APIClient>& api,
                               std::string_view input);

std::string mapActivationAPIError(const Error& err);

// The trimmed link when `text` is a "vless://" link with user info and a host.
std::optional<std::string> normalizeDirectVLESS(std::string_view text);

// The link's user id (percent-decoded, trimmed), or "".
std::string deriveDeviceIDFromVLESS(std::string_view link);

// Share links from the structured fields of an answer. They differ only in
// their error texts: activation uses the first, the coordinator the second.
Result<std::string> buildVLESSURIFromActivationPayload(const api::ConfigResponse* resp);
Result<std::string> buildVLESSURIFromStructuredPayload(const api::ConfigResponse* resp);

}  // namespace quarlo::core
