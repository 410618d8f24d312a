// Helpers shared by the engine tests: environment variables set for one test
// and a scratch folder removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/paths.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace quarlo::vpn::singbox::testing {

using testsupport::ScopedEnv;

// The shared temp folder under the names these tests have always used.
class ScratchDir : public testsupport::TempFolder {
 public:
  // The tunnel tests run clients as other users (an unprivileged one, a
  // member of the package's group) inside this folder.
  ScratchDir() {
    std::error_code ec;
    std::filesystem::permissions(FsPath(), std::filesystem::perms(0755), ec);
  }
  std::filesystem::path FsPath() const { return platform::PathFromUTF8(Path()); }
  // UTF-8 path of `name` inside the folder.
  std::string File(const std::string& name) const { return Join(name); }
};

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(platform::PathFromUTF8(path), std::ios::binary | std::ios::trunc);
  out << data;
  ASSERT_TRUE(out.good()) << path;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(platform::PathFromUTF8(path), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace quarlo::vpn::singbox::testing
