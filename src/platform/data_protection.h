// Protects small secrets at rest for the current OS user. Windows uses DPAPI
// (user scope), so only the same account on the same machine can open the
// data. Linux seals with AES-256-GCM under a 256-bit key kept in the desktop's
// Secret Service when one answers, else in an owner-only key file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quarlo::platform {

struct DataProtectionOptions {
  // Stored beside the data by DPAPI; ignored on Linux.
  std::string description;
  // Folder of the fallback key file (Linux). Required there: the key file is
  // created in it on the first protect when no Secret Service answers.
  std::string keyDir;
  // Ask the Secret Service for the key first (Linux). Tests turn this off so
  // they never touch the user's keyring.
  bool useSecretService = true;
};

// Name of the fallback key file inside DataProtectionOptions::keyDir.
inline constexpr std::string_view kDataProtectionKeyFile = "protection.key";

Result<std::string> ProtectData(std::string_view plain, const DataProtectionOptions& opts);
// Fails when the data was tampered with or sealed for another user, machine
// or key.
Result<std::string> UnprotectData(std::string_view sealed, const DataProtectionOptions& opts);

}  // namespace quarlo::platform
