/*
 * Finds the tunnel engine's executable and decides whether it may be started. Candidates are the
 * path in the environment variable, then "sing-box.exe" and "sing-box" beside the running program.
 * Each must exist and not be a directory, must not report a group needed to run it, must match a
 * SHA-256 pinned by the environment or by a pin file beside it, and must pass the optional start
 * check set process-wide. The first candidate passing all of these is returned; otherwise the last
 * failure is reported.
 */
#include "vpn/singbox/binary.h"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "platform/elevation.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/sha256.h"

namespace quarlo::vpn::singbox {
namespace {

namespace fs = std::filesystem;

// The six ASCII whitespace characters, tested directly so the split does not depend on the C
// locale.
bool IsFieldSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Splits on runs of separators and never yields an empty field: "  abc\t def\n" gives "abc" and
// "def". The views point into text, which must outlive them.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsFieldSeparator(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsFieldSeparator(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// A relative path is resolved against the current directory; on failure the input comes back
// unchanged.
std::string AbsoluteOr(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(platform::PathFromUTF8(p), ec);
  if (ec) return p;
  return platform::PathToUTF8(abs);
}

// Collapses repeated separators, drops "." and resolves ".." without
// touching the file system; no trailing separator.
fs::path CleanPath(const std::string& p) {
  fs::path clean = platform::PathFromUTF8(p).lexically_normal();
  // lexically_normal keeps a trailing separator as an empty filename; dropping it turns
  // "/opt/x/../bin/" into "/opt/bin". A root such as "/" has no relative path and stays as it is.
  if (!clean.has_filename() && clean.has_relative_path()) clean = clean.parent_path();
  return clean;
}

std::mutex startCheckMu;
EngineStartCheck& StartCheck() {
  static EngineStartCheck check;
  return check;
}

Error RunStartCheck(const std::string& path) {
  EngineStartCheck check;
  {
    std::lock_guard lock(startCheckMu);
    // Copied under the lock and called outside it, so a slow check never blocks
    // SetEngineStartCheck, and a replacement does not affect a check already running.
    check = StartCheck();
  }
  return check ? check(path) : Error();
}

}  // namespace

std::string EngineGroupError(std::string_view group, std::string_view user) {
  std::string g(group);
  // A blank user name becomes a placeholder in the suggested command.
  std::string u = IsBlank(user) ? std::string("<user>") : std::string(user);
  return "only members of the group \"" + g + "\" may run the tunnel engine: add your account with \"sudo usermod -aG " +
         g + " " + u + "\", then log out and back in";
}

void SetEngineStartCheck(EngineStartCheck check) {
  std::lock_guard lock(startCheckMu);
  StartCheck() = std::move(check);
}

Result<std::string> resolveBinaryPath() {
  auto self = platform::ExecutablePath();
  // If the program's own path is unknown, only the environment variable can supply a candidate.
  return ResolveBinaryPathFor(self ? *self : std::string());
}

std::vector<std::string> BinaryCandidatesFor(std::string_view programPath) {
  std::vector<std::string> candidates;
  std::string fromEnv = TrimSpace(platform::Getenv(kBinaryEnv));
  // Listed first, so a set variable takes precedence over the files beside the program.
  if (!fromEnv.empty()) candidates.push_back(AbsoluteOr(fromEnv));
  if (!IsBlank(programPath)) {
    std::string dir = platform::DirName(programPath);
    candidates.push_back(platform::JoinPath(dir, "sing-box.exe"));
    candidates.push_back(platform::JoinPath(dir, "sing-box"));
  }
  return candidates;
}

Result<std::string> ResolveBinaryPathFor(std::string_view programPath) {
  std::vector<std::string> candidates = BinaryCandidatesFor(programPath);

  // Only the most recent failure is kept; earlier candidates' reasons are overwritten.
  Error last;
  for (const std::string& candidate : candidates) {
    auto clean = validateBinaryPath(candidate);
    if (!clean) {
      last = clean.error();
      continue;
    }
    // The package's engine is for one group only; reading it would fail
    // with a bare "permission denied".
    if (std::string group = platform::GroupNeededToRun(*clean); !group.empty()) {
      last = Error(*clean + ": " + EngineGroupError(group, platform::CurrentUserName()));
      continue;
    }
    Error err = verifyBinaryHash(*clean);
    if (!err) {
      // A refusal by the start check ends the search at once; later candidates are not tried.
      if (Error refused = RunStartCheck(*clean)) return Fail(refused);
      return *clean;
    }
    // Wrapped so the hash error stays the cause.
    last = Error::Wrapped(*clean + ": " + err.Text(), err);
  }
  if (last) {
    return Fail(Error::Wrapped("sing-box binary is missing or failed trust checks: " + last.Text(), last));
  }
  // Reached only when there are no candidates at all.
  return Fail("sing-box binary not found in trusted locations, set QUARLO_SINGBOX_BINARY");
}

Result<std::string> validateBinaryPath(std::string_view path) {
  std::string trimmed = TrimSpace(path);
  if (trimmed.empty()) return Fail("empty path");
  fs::path clean = CleanPath(trimmed);
  std::string cleanUTF8 = platform::PathToUTF8(clean);
  std::error_code ec;
  fs::file_status st = fs::status(clean, ec);
  if (ec) return Fail("stat " + cleanUTF8 + ": " + ec.message());
  if (st.type() == fs::file_type::not_found) return Fail("stat " + cleanUTF8 + ": no such file or directory");
  // Among existing paths only a directory is refused.
  if (st.type() == fs::file_type::directory) return Fail("binary path points to a directory");
  return cleanUTF8;
}

Error verifyBinaryHash(std::string_view path) {
  auto expected = resolveExpectedSHA256(path);
  if (!expected) return expected.error();
  // An empty pin means no source supplied one, and an unpinned binary is refused.
  if (expected->Pin.empty()) {
    return Error(
        "sing-box hash pinning is required; set QUARLO_SINGBOX_SHA256 or provide sing-box.sha256 "
        "next to binary");
  }
  auto actual = computeFileSHA256(path);
  if (!actual) return Wrap("calculate sha256", actual.error());
  if (*actual != expected->Pin) {
    return Error("sha256 mismatch (" + expected->Source + "): expected " + expected->Pin + ", got " +
                 *actual);
  }
  return Error();
}

Result<ExpectedSHA256> resolveExpectedSHA256(std::string_view binaryPath) {
  std::string fromEnv = TrimSpace(platform::Getenv(kSHA256Env));
  // The environment pin wins over the pin file, and an invalid value is an error rather than a
  // fall-back to the file.
  if (!fromEnv.empty()) {
    auto pin = normalizeSHA256(fromEnv);
    if (!pin) {
      return Fail(Error::Wrapped("invalid " + std::string(kSHA256Env) + " value: " + pin.error().Text(),
                                 pin.error()));
    }
    return ExpectedSHA256{*pin, std::string(kSHA256Env)};
  }

  std::string pinPath = platform::JoinPath(platform::DirName(binaryPath), kPinFileName);
  std::error_code ec;
  // Only a file that does not exist means no pin; a present but unreadable file, or one without a
  // hash, is an error.
  if (fs::status(platform::PathFromUTF8(pinPath), ec).type() == fs::file_type::not_found) {
    return ExpectedSHA256{};
  }
  auto content = platform::ReadFile(pinPath);
  if (!content) return Fail(Wrap("read " + pinPath, content.error()));
  auto pin = extractSHA256FromText(*content);
  if (!pin) return Fail(Wrap("parse " + pinPath, pin.error()));
  return ExpectedSHA256{*pin, pinPath};
}

Result<std::string> extractSHA256FromText(std::string_view text) {
  // The first whitespace-separated field that is 64 hex characters wins, so a hash followed by a
  // file name works.
  for (std::string_view field : Fields(text)) {
    if (auto pin = normalizeSHA256(field)) return *pin;
  }
  return Fail("sha256 hash not found");
}

Result<std::string> normalizeSHA256(std::string_view text) {
  std::string s = ToLowerASCII(TrimSpace(text));
  // Length is checked before content: 63 hex characters fail with the length message.
  if (s.size() != 64) return Fail("must be 64 hex characters");
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return Fail("must contain only hex characters");
  }
  return s;
}

Result<std::string> computeFileSHA256(std::string_view path) { return platform::FileSHA256(path); }

}  // namespace quarlo::vpn::singbox
