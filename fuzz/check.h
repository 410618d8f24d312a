// What every fuzz target shares: a property check that stops the run with a
// crash report (libFuzzer keeps the input that caused it).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace quarlo::fuzz {

[[noreturn]] inline void PropertyFailed(const char* what, std::string_view detail, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace quarlo::fuzz

// FUZZ_CHECK(condition, detail text)
#define FUZZ_CHECK(cond, detail)                                                 \
  do {                                                                          \
    if (!(cond)) ::quarlo::fuzz::PropertyFailed(#cond, (detail), __FILE__, __LINE__); \
  } while (0)
