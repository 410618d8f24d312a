// Locating the engine executable and refusing to run it unless its SHA-256
// equals a pin supplied from outside: QUARLO_SINGBOX_SHA256, or the pin file
// "sing-box.sha256" beside the executable. No digest is built in; without a
// pin the engine never starts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarlo::vpn::singbox {

inline constexpr std::string_view kBinaryEnv = "QUARLO_SINGBOX_BINARY";
inline constexpr std::string_view kSHA256Env = "QUARLO_SINGBOX_SHA256";
inline constexpr std::string_view kPinFileName = "sing-box.sha256";

// The first candidate that exists, is not a folder and matches its pin:
// $QUARLO_SINGBOX_BINARY, then "sing-box.exe" and "sing-box" beside the
// program. On failure the error wraps the last candidate's error only.
Result<std::string> resolveBinaryPath();
// The same search with the program's own path given ("" when unknown).
Result<std::string> resolveBinaryPathFor(std::string_view programPath);

// Where the engine is looked for, in order: $QUARLO_SINGBOX_BINARY, then
// "sing-box.exe" and "sing-box" beside the program ("" when unknown).
std::vector<std::string> binaryCandidatesFor(std::string_view programPath);

// The lexically cleaned path of an existing file that is not a folder.
Result<std::string> validateBinaryPath(std::string_view path);

// Checks the file against its pin.
Error verifyBinaryHash(std::string_view path);

struct expectedSHA256 {
  std::string Pin;     // 64 lower-case hex characters; "" when no pin exists
  std::string Source;  // "QUARLO_SINGBOX_SHA256" or the pin file's path
};
// The pin for the executable at `binaryPath`: from the environment when set
// (then for every candidate), else from the pin file in its folder.
Result<expectedSHA256> resolveExpectedSHA256(std::string_view binaryPath);

// The first white-space separated field that is a valid digest.
Result<std::string> extractSHA256FromText(std::string_view text);
// Trimmed and lower-cased; must be 64 hex characters.
Result<std::string> normalizeSHA256(std::string_view text);
Result<std::string> computeFileSHA256(std::string_view path);

}  // namespace quarlo::vpn::singbox
