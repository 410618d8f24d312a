#include "real_engine.h"

namespace quarlo::engine_testing {

const char* RealEngineEnv() { return "QUARLO_REAL_SINGBOX_EXE"; }

std::string NativePath(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  // Wine maps the Linux root to drive Z:.
  std::string out = "Z:";
  for (char c : path) out += c == '/' ? '\\' : c;
  return out;
}

}  // namespace quarlo::engine_testing
