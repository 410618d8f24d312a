// A fresh owner-only folder under the temp folder for one test, removed with
// everything in it when the test lets it go.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/paths.h"

namespace quarlo::testsupport {

class TempFolder {
 public:
  TempFolder() {
    // Unique across the test programs that run at once, not only in this one.
    static std::atomic<int> serial{0};
    std::random_device rd;
    path_ = platform::JoinPath(platform::TempDir(),
                               "quarlo-test-" +
                                   std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                                   "-" + std::to_string(rd()) + "-" + std::to_string(serial++));
    Error err = platform::MkdirAllOwnerOnly(path_);
    EXPECT_FALSE(err) << err.Text();
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(platform::PathFromUTF8(path_), ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // UTF-8, as the program's own paths are.
  const std::string& Path() const { return path_; }
  std::string Join(std::string_view name) const { return platform::JoinPath(path_, name); }

 private:
  std::string path_;
};

}  // namespace quarlo::testsupport
