// A configuration folder of the fuzz run's own, made once per process and
// removed at its end, in which a target writes the file it fuzzes before
// loading it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "platform/paths.h"
#include "settings/settings.h"

namespace quarlo::fuzz {

struct FuzzFolder {
  FuzzFolder() : root(platform::JoinPath(platform::TempDir(), "quarlo-fuzz-" + std::to_string(getpid()))) {
    if (platform::MkdirAllOwnerOnly(platform::JoinPath(root, "QuarloTun"))) std::abort();
  }
  ~FuzzFolder() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string root;
};

inline const settings::StoreOptions& FuzzStore() {
  static const FuzzFolder folder;
  static const settings::StoreOptions opts = [] {
    settings::StoreOptions o;
    o.configDir = folder.root;
    o.protection.useSecretService = false;
    return o;
  }();
  return opts;
}

inline std::string StorePath(std::string_view name) {
  return platform::JoinPath(platform::JoinPath(FuzzStore().configDir, "QuarloTun"), name);
}

}  // namespace quarlo::fuzz
