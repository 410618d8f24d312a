// Locating the engine executable and refusing to run it unless its SHA-256
// equals a pin supplied from outside: QUARLO_SINGBOX_SHA256, or the pin file
// "sing-box.sha256" beside the executable. No digest is built in; without a
// pin the engine never starts.
#pragma once

#include <functional>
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
// program. A candidate that only members of a group may run, when this user
// is not one, fails with EngineGroupError. On failure the error wraps the
// last candidate's error only. The accepted path then passes the start check,
// if one is set.
Result<std::string> resolveBinaryPath();
// The same search with the program's own path given ("" when unknown).
Result<std::string> ResolveBinaryPathFor(std::string_view programPath);

// Where the engine is looked for, in order: $QUARLO_SINGBOX_BINARY, then
// "sing-box.exe" and "sing-box" beside the program ("" when unknown).
std::vector<std::string> BinaryCandidatesFor(std::string_view programPath);

// "only members of the group "<group>" may run the tunnel engine: add your
// account with "sudo usermod -aG <group> <user>", then log out and back in".
std::string EngineGroupError(std::string_view group, std::string_view user);

// The program's own last word on the engine it is about to start, set once
// at start-up before any engine starts (nullptr: none): an error stops the
// start with that error as it is.
using EngineStartCheck = std::function<Error(std::string_view path)>;
void SetEngineStartCheck(EngineStartCheck check);

// The lexically cleaned path of an existing file that is not a folder.
Result<std::string> validateBinaryPath(std::string_view path);

// Checks the file against its pin.
Error verifyBinaryHash(std::string_view path);

struct ExpectedSHA256 {
  std::string Pin;     // 64 lower-case hex characters; "" when no pin exists
  std::string Source;  // "QUARLO_SINGBOX_SHA256" or the pin file's path
};
// The pin for the executable at `binaryPath`: from the environment when set
// (then for every candidate), else from the pin file in its folder.
Result<ExpectedSHA256> resolveExpectedSHA256(std::string_view binaryPath);

// The first white-space separated field that is a valid digest.
Result<std::string> extractSHA256FromText(std::string_view text);
// Trimmed and lower-cased; must be 64 hex characters.
Result<std::string> normalizeSHA256(std::string_view text);
Result<std::string> computeFileSHA256(std::string_view path);

}  // namespace quarlo::vpn::singbox
