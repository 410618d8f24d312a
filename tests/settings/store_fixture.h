// A configuration folder of its own for each test, so the store never
// touches the user's real one (nor the user's keyring).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/files.h"
#include "platform/paths.h"
#include "settings/settings.h"
#include "support/temp_folder.h"

namespace quarlo::settings::testing {

class TempConfig {
 public:
  TempConfig() = default;
  TempConfig(const TempConfig&) = delete;
  TempConfig& operator=(const TempConfig&) = delete;

  StoreOptions Options() const {
    StoreOptions o;
    o.configDir = dir_.Path();
    o.protection.useSecretService = false;
    return o;
  }
  const std::string& Root() const { return dir_.Path(); }
  std::string AppDir() const { return platform::JoinPath(dir_.Path(), "QuarloTun"); }
  // A path inside the program's folder ("runtime/tunnel.log" works too).
  std::string Path(std::string_view name) const {
    return platform::PathToUTF8(platform::PathFromUTF8(AppDir()) / platform::PathFromUTF8(name));
  }
  void Write(std::string_view name, std::string_view content) const {
    std::string path = Path(name);
    Error err = platform::MkdirAllOwnerOnly(platform::DirName(path));
    ASSERT_FALSE(err) << err.Text();
    err = platform::WriteFileAtomic(path, content);
    ASSERT_FALSE(err) << err.Text();
  }
  std::string Read(std::string_view name) const {
    auto data = platform::ReadFile(Path(name));
    EXPECT_TRUE(data) << name;
    return data.value_or("");
  }
  bool Exists(std::string_view name) const { return platform::FileExists(Path(name)); }

 private:
  testsupport::TempFolder dir_;
};

}  // namespace quarlo::settings::testing
