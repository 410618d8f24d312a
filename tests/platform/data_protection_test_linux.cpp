// The Linux protector: the key's lookup and the key file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/data_protection.h"
#include "platform/test_util.h"

namespace quarlo::platform {
namespace {

using testing::TempFolder;

// Key-file options with the Secret Service off, so only the file in keyDir is used.
DataProtectionOptions FileKeyIn(const std::string& keyDir) {
  DataProtectionOptions o;
  o.keyDir = keyDir;
  o.useSecretService = false;
  return o;
}

// Keeps only the permission bits, so the result can be compared with values like 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(DataProtectionKeyFile, CreatedOnceOwnerOnly) {
  TempFolder dir;
  // A nested folder that does not exist yet; ProtectData must create it.
  std::string keyDir = dir.Join("a/QuarloTun");
  std::string keyFile = JoinPath(keyDir, kDataProtectionKeyFile);
  auto opts = FileKeyIn(keyDir);

  auto first = ProtectData("one", opts);
  ASSERT_TRUE(first) << first.error().Text();
  auto key = ReadFile(keyFile);
  ASSERT_TRUE(key);
  // The key file holds 32 bytes, readable only by its owner, in a folder only its owner can enter.
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(ModeOf(keyFile), 0600u);
  EXPECT_EQ(ModeOf(keyDir), 0700u);

  auto second = ProtectData("two", opts);
  ASSERT_TRUE(second);
  // The second seal must reuse the existing file, and both seals must still open with it.
  EXPECT_EQ(ReadFile(keyFile).value_or(""), *key) << "the key must not change once made";
  EXPECT_EQ(UnprotectData(*first, opts).value_or(""), "one");
  EXPECT_EQ(UnprotectData(*second, opts).value_or(""), "two");
}

TEST(DataProtectionKeyFile, AnotherKeyCannotOpen) {
  TempFolder dir;
  auto mine = FileKeyIn(dir.Join("mine"));
  auto theirs = FileKeyIn(dir.Join("theirs"));
  auto sealed = ProtectData("secret", mine);
  ASSERT_TRUE(sealed);
  // Sealing here creates the second folder's own key, so opening fails on a key mismatch rather
  // than on a missing file.
  ASSERT_TRUE(ProtectData("make their key", theirs));

  auto opened = UnprotectData(*sealed, theirs);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Text(), "message authentication failed");
}

TEST(DataProtectionKeyFile, OpeningNeverCreatesAKey) {
  TempFolder dir;
  auto sealed = ProtectData("secret", FileKeyIn(dir.Join("old")));
  ASSERT_TRUE(sealed);

  auto elsewhere = FileKeyIn(dir.Join("new"));
  // Opening with a folder that has no key must fail without writing one.
  EXPECT_FALSE(UnprotectData(*sealed, elsewhere));
  EXPECT_FALSE(FileExists(JoinPath(elsewhere.keyDir, kDataProtectionKeyFile)));
}

TEST(DataProtectionKeyFile, MalformedKeyFileIsAnError) {
  TempFolder dir;
  auto opts = FileKeyIn(dir.Path());
  // Plants a key file of 9 bytes where 32 are expected; sealing must then fail rather than replace
  // it.
  ASSERT_FALSE(WriteFileAtomic(dir.Join(std::string(kDataProtectionKeyFile)), "too short"));
  EXPECT_FALSE(ProtectData("secret", opts));
}

TEST(DataProtectionKeyFile, ConcurrentFirstUseAgreesOnOneKey) {
  TempFolder dir;
  auto opts = FileKeyIn(dir.Join("race"));
  constexpr int kThreads = 6;
  // Each result starts as a failure, so a thread that never stored its result would fail the check
  // below.
  std::vector<Result<std::string>> sealed(kThreads, Fail("not run"));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // All six race to create the same key file; each seal must then open with whatever key was
      // left on disk.
      threads.emplace_back([&, i] { sealed[i] = ProtectData("payload " + std::to_string(i), opts); });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(sealed[i]) << sealed[i].error().Text();
    auto opened = UnprotectData(*sealed[i], opts);
    ASSERT_TRUE(opened) << "seal " << i << ": " << opened.error().Text();
    EXPECT_EQ(*opened, "payload " + std::to_string(i));
  }
}

// Keeps the Secret Service out of reach for the scope: libsecret then fails
// to connect instead of talking to a real keyring.
class NoSessionBus {
 public:
  // Remembers whether the variable was set at all, so the destructor can unset it rather than
  // leave it set to an empty string.
  NoSessionBus() {
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (old) old_ = old;
    had_ = old != nullptr;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quarlo-test-bus", 1);
  }
  ~NoSessionBus() {
    if (had_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", old_.c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(DataProtectionKeyFile, UsedWhenNoSecretServiceAnswers) {
  TempFolder dir;
  NoSessionBus noBus;
  DataProtectionOptions opts;
  opts.keyDir = dir.Join("QuarloTun");
  // The Secret Service is asked for first but cannot answer, so sealing must fall back to the key
  // file.
  opts.useSecretService = true;

  auto sealed = ProtectData("secret", opts);
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_TRUE(FileExists(JoinPath(opts.keyDir, kDataProtectionKeyFile)));
  // Sealed under the key file, so it opens without the Secret Service too.
  EXPECT_EQ(UnprotectData(*sealed, opts).value_or(""), "secret");
  // Opening with the Secret Service off proves the seal depends only on the key file.
  EXPECT_EQ(UnprotectData(*sealed, FileKeyIn(opts.keyDir)).value_or(""), "secret");
}

TEST(DataProtectionKeyFile, SecretServiceSealNeedsTheService) {
  TempFolder dir;
  auto opts = FileKeyIn(dir.Path());
  auto sealed = ProtectData("secret", opts);
  ASSERT_TRUE(sealed);
  // The same bytes claiming to come from the Secret Service's key.
  std::string relabelled = *sealed;
  // Byte 0 tells which key sealed the data; setting it to 1 points at the Secret Service's key,
  // which a file-only setup must refuse.
  relabelled[0] = 1;
  EXPECT_FALSE(UnprotectData(relabelled, opts));
}

}  // namespace
}  // namespace quarlo::platform
