// An environment variable set (or removed) for one test, and put back after.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/paths.h"

namespace quarlo::testsupport {

class ScopedEnv {
 public:
  // nullopt removes the variable. An empty old value counts as unset, as it
  // does for every reader in the program.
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

}  // namespace quarlo::testsupport
