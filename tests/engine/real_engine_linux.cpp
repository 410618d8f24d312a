#include "real_engine.h"

namespace quarlo::engine_testing {

const char* RealEngineEnv() { return "QUARLO_REAL_SINGBOX"; }

std::string NativePath(std::string_view path) { return std::string(path); }

}  // namespace quarlo::engine_testing
