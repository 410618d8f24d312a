// Helpers shared by the engine tests: environment variables set for one test
// and a scratch folder removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "platform/paths.h"

namespace quarlo::vpn::singbox::testing {

// Sets (or, with nullopt, removes) a variable and restores the old state.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    std::string old = platform::Getenv(name_);
    if (!old.empty()) old_ = old;
    if (value) {
      EXPECT_FALSE(platform::Setenv(name_, *value)) << name_;
    } else {
      EXPECT_FALSE(platform::Unsetenv(name_)) << name_;
    }
  }
  ~ScopedEnv() {
    if (old_) {
      platform::Setenv(name_, *old_);
    } else {
      platform::Unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("quarlo-singbox-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // UTF-8 path of `name` inside the folder.
  std::string file(const std::string& name) const { return platform::PathToUTF8(path_ / name); }
  std::string str() const { return platform::PathToUTF8(path_); }

 private:
  std::filesystem::path path_;
};

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(platform::PathFromUTF8(path), std::ios::binary | std::ios::trunc);
  out << data;
  ASSERT_TRUE(out.good()) << path;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(platform::PathFromUTF8(path), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace quarlo::vpn::singbox::testing
