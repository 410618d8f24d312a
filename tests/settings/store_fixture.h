// A configuration folder of its own for each test, so the store never
// touches the user's real one (nor the user's keyring).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "platform/paths.h"
#include "settings/settings.h"

namespace quarlo::settings::testing {

class TempConfig {
 public:
  TempConfig() {
    static std::atomic<int> serial{0};
    root_ = platform::JoinPath(platform::TempDir(),
                               "quarlo-settings-test-" +
                                   std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                                   "-" + std::to_string(serial++));
    Error err = platform::MkdirAllOwnerOnly(root_);
    EXPECT_FALSE(err) << err.Text();
  }
  ~TempConfig() {
    std::error_code ec;
    std::filesystem::remove_all(platform::PathFromUTF8(root_), ec);
  }
  TempConfig(const TempConfig&) = delete;
  TempConfig& operator=(const TempConfig&) = delete;

  StoreOptions Options() const {
    StoreOptions o;
    o.configDir = root_;
    o.protection.useSecretService = false;
    return o;
  }
  const std::string& Root() const { return root_; }
  std::string AppDir() const { return platform::JoinPath(root_, "QuarloTun"); }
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
  std::string root_;
};

}  // namespace quarlo::settings::testing
