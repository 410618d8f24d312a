/*
 * Linux versions of the engine hooks: the variable's name, paths passed through unchanged, a
 * search for executables and random hex names.
 */
#include <unistd.h>

#include <random>

#include "base/text.h"
#include "platform/paths.h"
#include "real_engine.h"

namespace quarlo::engine_testing {

const char* RealEngineEnv() { return "QUARLO_REAL_SINGBOX"; }

std::string NativePath(std::string_view path) { return std::string(path); }

std::string LookPath(const std::string& name) {
  // The system folders come after PATH's own entries, so PATH wins. Empty entries are skipped
  // rather than read as the current folder.
  for (const std::string& dir : Split(platform::Getenv("PATH") + ":/usr/sbin:/sbin:/usr/bin:/bin", ":")) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string RandomHex(int n) {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < n; ++i) out += "0123456789abcdef"[rd() % 16];
  return out;
}

}  // namespace quarlo::engine_testing
