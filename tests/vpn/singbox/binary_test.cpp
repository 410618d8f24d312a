/*
 * Tests how the sing-box engine path is found and pinned. ResolveBinaryPathFor tries
 * QUARLO_SINGBOX_BINARY first, then sing-box.exe and last sing-box beside the program. A candidate
 * is accepted only if validateBinaryPath cleans it to an existing file, its SHA-256 matches a pin
 * from the environment or from sing-box.sha256 beside it, and the installed start check passes.
 * Other failures come back under one prefix with the last candidate's error. The fixture works in
 * a scratch folder with both variables unset.
 */
#include "vpn/singbox/binary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <vector>

#include "test_support.h"

namespace quarlo::vpn::singbox {
namespace {

using testing::ScopedEnv;
using testing::ScratchDir;
using testing::WriteFile;

// kEngineSHA is the digest computeFileSHA256 gives for kEngineBytes (the test at the end checks
// this). kOtherSHA is well formed but does not match.
constexpr char kEngineBytes[] = "quarlo fake engine\n";
constexpr char kEngineSHA[] = "aafbe875ce79f4866c1dbdeb90d5b9780f04ed1b2fd0f89c9d02cc0c50dce167";
constexpr char kOtherSHA[] = "76a1e056432a3480a9b993e84b1e0a548e141d55840102cccb14dbde3cc8c465";
constexpr char kMissingPrefix[] = "sing-box binary is missing or failed trust checks: ";

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// A program folder in a scratch folder, with neither pin variable set.
class BinaryPinning : public ::testing::Test {
 protected:
  // Both variables start unset in each test, so the host's settings cannot choose the candidate or
  // the pin.
  ScopedEnv binaryEnv{"QUARLO_SINGBOX_BINARY", std::nullopt};
  ScopedEnv shaEnv{"QUARLO_SINGBOX_SHA256", std::nullopt};
  ScratchDir scratch;

  std::string Program() const { return scratch.File("quarlovpn.exe"); }
  std::string Beside(const std::string& name) const { return scratch.File(name); }
  // What validateBinaryPath makes of a path.
  static std::string Cleaned(const std::string& p) {
    return platform::PathToUTF8(platform::PathFromUTF8(p).lexically_normal());
  }
  // The error validateBinaryPath gives for a path that does not exist.
  static std::string MissingError(const std::string& p) {
    auto r = validateBinaryPath(p);
    return r ? "<exists>" : r.error().Text();
  }
};

// sing-box.exe exists but has no pin, and its error is replaced by the error for sing-box, which
// is tried last and missing. The cause keeps that error without the prefix.
TEST_F(BinaryPinning, WithoutAnyPinTheLastCandidateErrorIsReported) {
  WriteFile(Beside("sing-box.exe"), kEngineBytes);
  auto got = ResolveBinaryPathFor(Program());
  ASSERT_FALSE(got.has_value());
  // "sing-box" is tried last and does not exist.
  EXPECT_EQ(got.error().Text(), kMissingPrefix + MissingError(Beside("sing-box")));
  EXPECT_EQ(got.error().Cause().Text(), MissingError(Beside("sing-box")));

  // Only the pinning error is left once the last candidate exists.
  WriteFile(Beside("sing-box"), kEngineBytes);
  got = ResolveBinaryPathFor(Program());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            kMissingPrefix + Cleaned(Beside("sing-box")) +
                ": sing-box hash pinning is required; set QUARLO_SINGBOX_SHA256 or provide sing-box.sha256 next "
                "to binary");
}

TEST_F(BinaryPinning, PinFileInEitherFieldOrder) {
  WriteFile(Beside("sing-box.exe"), kEngineBytes);
  // A pin file is accepted in four forms: the bare digest, the digest before the name, the name
  // before the digest, and capitals with a leading tab and CRLF.
  for (const std::string& pin : {std::string(kEngineSHA) + "\n", std::string(kEngineSHA) + "  sing-box.exe\n",
                                 std::string("sing-box.exe ") + kEngineSHA, std::string("\t") + Upper(kEngineSHA) + "\r\n"}) {
    WriteFile(Beside("sing-box.sha256"), pin);
    auto got = ResolveBinaryPathFor(Program());
    ASSERT_TRUE(got.has_value()) << pin << ": " << got.error().Text();
    EXPECT_EQ(*got, Cleaned(Beside("sing-box.exe")));
  }
}

TEST_F(BinaryPinning, CapitalPinInTheEnvironment) {
  WriteFile(Beside("sing-box"), kEngineBytes);
  ScopedEnv sha("QUARLO_SINGBOX_SHA256", std::string(" ") + Upper(kEngineSHA) + " ");
  auto got = ResolveBinaryPathFor(Program());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, Cleaned(Beside("sing-box")));
}

TEST_F(BinaryPinning, BadEnvironmentPinBeatsAGoodPinFile) {
  WriteFile(Beside("sing-box"), kEngineBytes);
  WriteFile(Beside("sing-box.sha256"), kEngineSHA);
  // The environment pin is read before the file, and a malformed one fails outright instead of
  // falling back to the file. Dropping one character leaves 63, so the length rule fails.
  ScopedEnv sha("QUARLO_SINGBOX_SHA256", std::string(kEngineSHA).substr(1));
  auto got = ResolveBinaryPathFor(Program());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), kMissingPrefix + Cleaned(Beside("sing-box")) +
                                    ": invalid QUARLO_SINGBOX_SHA256 value: must be 64 hex characters");

  // Exactly 64 characters pass the length rule, so the hex rule is the one that fails.
  ScopedEnv notHex("QUARLO_SINGBOX_SHA256", std::string(63, 'a') + "g");
  auto pin = resolveExpectedSHA256(Beside("sing-box"));
  ASSERT_FALSE(pin.has_value());
  EXPECT_EQ(pin.error().Text(), "invalid QUARLO_SINGBOX_SHA256 value: must contain only hex characters");
}

// A folder given as the environment candidate fails validation, and the search moves on to the
// program-folder candidates. A "*" before the name in the pin file is accepted.
TEST_F(BinaryPinning, FolderAsTheEnvironmentCandidateIsSkipped) {
  std::filesystem::create_directories(scratch.FsPath() / "engine-folder");
  ScopedEnv bin("QUARLO_SINGBOX_BINARY", Beside("engine-folder"));
  EXPECT_EQ(validateBinaryPath(Beside("engine-folder")).error().Text(), "binary path points to a directory");

  WriteFile(Beside("sing-box.exe"), kEngineBytes);
  WriteFile(Beside("sing-box.sha256"), std::string(kEngineSHA) + " *sing-box.exe\n");
  auto got = ResolveBinaryPathFor(Program());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, Cleaned(Beside("sing-box.exe")));
}

TEST_F(BinaryPinning, MismatchNamesItsSource) {
  WriteFile(Beside("sing-box"), kEngineBytes);
  WriteFile(Beside("sing-box.sha256"), kOtherSHA);
  auto got = ResolveBinaryPathFor(Program());
  ASSERT_FALSE(got.has_value());
  // The mismatch message names where the pin came from: the pin file's path here, and the
  // variable's name below.
  EXPECT_EQ(got.error().Text(), kMissingPrefix + Cleaned(Beside("sing-box")) + ": sha256 mismatch (" +
                                    Beside("sing-box.sha256") + "): expected " + kOtherSHA + ", got " + kEngineSHA);

  ScopedEnv sha("QUARLO_SINGBOX_SHA256", kOtherSHA);
  EXPECT_EQ(verifyBinaryHash(Beside("sing-box")).Text(),
            std::string("sha256 mismatch (QUARLO_SINGBOX_SHA256): expected ") + kOtherSHA + ", got " + kEngineSHA);
}

TEST_F(BinaryPinning, EnvironmentCandidateComesFirstAndIsMadeAbsolute) {
  std::filesystem::create_directories(scratch.FsPath() / "engine");
  WriteFile(scratch.File("engine/custom-engine"), kEngineBytes);
  WriteFile(Beside("sing-box.exe"), kEngineBytes);
  ScopedEnv sha("QUARLO_SINGBOX_SHA256", kEngineSHA);

  const auto oldCwd = std::filesystem::current_path();
  std::filesystem::current_path(scratch.FsPath());
  // The value is trimmed and its relative path resolved against the current folder at call time.
  // The folder is put back before any assertion, so a failed check cannot leave it changed.
  ScopedEnv bin("QUARLO_SINGBOX_BINARY", " engine/./custom-engine ");
  auto got = ResolveBinaryPathFor(Program());
  std::filesystem::current_path(oldCwd);

  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_TRUE(platform::PathFromUTF8(*got).is_absolute()) << *got;
  EXPECT_TRUE(std::filesystem::equivalent(platform::PathFromUTF8(*got), scratch.FsPath() / "engine" / "custom-engine"));
}

// The program's start check sees only the engine that passed its pin, and
// its refusal is the error as it is.
TEST_F(BinaryPinning, StartCheckHasTheLastWordOnThePinnedEngine) {
  // sing-box.exe fails its hash, so only sing-box reaches the check, and checked ends with two
  // entries for it. The refusal is returned as is, without the prefix.
  WriteFile(Beside("sing-box.exe"), "not the pinned engine");
  WriteFile(Beside("sing-box"), kEngineBytes);
  ScopedEnv sha("QUARLO_SINGBOX_SHA256", kEngineSHA);
  std::vector<std::string> checked;
  const Error refusal("network capabilities are missing on the tunnel engine");
  SetEngineStartCheck([&](std::string_view path) {
    checked.emplace_back(path);
    return refusal;
  });
  auto got = ResolveBinaryPathFor(Program());
  SetEngineStartCheck([&](std::string_view path) {
    checked.emplace_back(path);
    return Error();
  });
  auto passed = ResolveBinaryPathFor(Program());
  // The start check is set for the whole program, so it is cleared before later tests run.
  SetEngineStartCheck(nullptr);

  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().SameAs(refusal));
  ASSERT_TRUE(passed.has_value()) << passed.error().Text();
  EXPECT_EQ(*passed, Cleaned(Beside("sing-box")));
  EXPECT_EQ(checked, std::vector<std::string>(2, Cleaned(Beside("sing-box"))));
}

TEST_F(BinaryPinning, NoCandidatesAtAll) {
  // An empty program path gives no program-folder candidates. With the variable unset, there is
  // nothing to try.
  auto got = ResolveBinaryPathFor("");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "sing-box binary not found in trusted locations, set QUARLO_SINGBOX_BINARY");
}

// Three cases: a file with no 64-hex token is a parse error, a folder in its place is a read
// error, and no file at all succeeds with an empty Pin. In that last case the pinning-required
// error comes later, during resolution.
TEST_F(BinaryPinning, PinFileProblems) {
  WriteFile(Beside("sing-box.sha256"), "sing-box.exe not-a-digest\n");
  auto pin = resolveExpectedSHA256(Beside("sing-box"));
  ASSERT_FALSE(pin.has_value());
  EXPECT_EQ(pin.error().Text(), "parse " + Beside("sing-box.sha256") + ": sha256 hash not found");

  std::filesystem::remove(platform::PathFromUTF8(Beside("sing-box.sha256")));
  std::filesystem::create_directories(platform::PathFromUTF8(Beside("sing-box.sha256")));
  pin = resolveExpectedSHA256(Beside("sing-box"));
  ASSERT_FALSE(pin.has_value());
  EXPECT_TRUE(pin.error().Text().starts_with("read " + Beside("sing-box.sha256") + ": ")) << pin.error().Text();

  std::filesystem::remove(platform::PathFromUTF8(Beside("sing-box.sha256")));
  pin = resolveExpectedSHA256(Beside("sing-box"));
  ASSERT_TRUE(pin.has_value());
  EXPECT_EQ(pin->Pin, "");
}

TEST_F(BinaryPinning, ValidateCleansThePath) {
  WriteFile(Beside("sing-box"), kEngineBytes);
  std::filesystem::create_directories(scratch.FsPath() / "sub");
  // Surrounding spaces are trimmed, and "./", "sub/.." and the doubled slash are cleaned away.
  // Input that is blank once trimmed is "empty path".
  auto got = validateBinaryPath("  " + scratch.Path() + "/./sub/..//sing-box ");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, Cleaned(Beside("sing-box")));
  EXPECT_EQ(validateBinaryPath(" ").error().Text(), "empty path");
  EXPECT_FALSE(validateBinaryPath(Beside("absent")).has_value());
}

TEST(PinText, ExtractAndNormalise) {
  // The first token of exactly 64 hex characters wins. A 65-character run is not cut down to 64,
  // so it finds nothing.
  EXPECT_EQ(*extractSHA256FromText(std::string("x ") + kOtherSHA + " " + kEngineSHA), kOtherSHA);
  EXPECT_EQ(extractSHA256FromText("").error().Text(), "sha256 hash not found");
  EXPECT_EQ(extractSHA256FromText(std::string(kEngineSHA) + "0").error().Text(), "sha256 hash not found");
  // normalizeSHA256 trims and lowercases. It checks the length before the characters, so "abc"
  // fails on length.
  EXPECT_EQ(*normalizeSHA256(std::string(" ") + Upper(kEngineSHA) + "\n"), kEngineSHA);
  EXPECT_EQ(normalizeSHA256("abc").error().Text(), "must be 64 hex characters");
  EXPECT_EQ(normalizeSHA256(std::string(64, 'z')).error().Text(), "must contain only hex characters");
}

TEST(ComputeFileSHA256, HashesTheWholeFile) {
  ScratchDir scratch;
  WriteFile(scratch.File("engine"), kEngineBytes);
  auto sum = computeFileSHA256(scratch.File("engine"));
  ASSERT_TRUE(sum.has_value()) << sum.error().Text();
  EXPECT_EQ(*sum, kEngineSHA);
  EXPECT_FALSE(computeFileSHA256(scratch.File("absent")).has_value());
}

}  // namespace
}  // namespace quarlo::vpn::singbox
