// The result of a successful activation, kept across restarts in
// "activation.json" beside "settings.json". The record is encrypted for the
// current OS user and wrapped in a small envelope:
//   {"version": 2, "protected": "<base64 of the protected payload>"}
// A file in the older plain form (the record itself as JSON) is still read and
// is rewritten protected the first time it is loaded. The record holds the
// access token and the VLESS user id: never log it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "settings/settings.h"

namespace quarlo::settings {

// What an activation gives (core::ActivateResult is this record), kept as it
// is. Empty members are left out of the JSON.
struct ActivationData {
  std::string VLESSURI{};  // empty: fetched at connect time
  std::vector<std::string> SubscriptionURIs{};
  std::string ServerName{};
  std::string Region{};
  std::string DeviceID{};
  std::string BaseURL{};  // empty after a direct share link
  std::string Token{};    // empty after a direct share link; a secret

  // True when there is nothing to connect with: no link, no subscription
  // links, no device id and no token. Names and the base URL do not count.
  bool IsEmpty() const;
  friend bool operator==(const ActivationData&, const ActivationData&) = default;
};

Result<std::string> activationFilePath(const StoreOptions& opts = {});

// A missing file is no activation and no error; on every failure the record
// is empty.
Result<ActivationData> LoadActivation(const StoreOptions& opts = {});
Error SaveActivation(const ActivationData& data, const StoreOptions& opts = {});
Error ClearActivation(const StoreOptions& opts = {});

// The payload's protection: sealing, then standard padded base64, and back.
// Errors read "protect activation payload: ...", "decode protected activation
// payload: ..." and "unprotect activation payload: ...".
Result<std::string> protectActivationPayload(std::string_view payload, const StoreOptions& opts = {});
Result<std::string> unprotectActivationPayload(std::string_view text, const StoreOptions& opts = {});

}  // namespace quarlo::settings
