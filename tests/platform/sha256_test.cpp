/*
 * Checks that SHA256Hex on a string and FileSHA256 on the same bytes written to a file give the
 * same digest. The inputs are the empty string, a short one, a 56-byte one and a million bytes, so
 * hashing a file must cover many reads.
 */
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace quarlo::platform {
namespace {

TEST(SHA256, KnownVectors) {
  struct Case {
    std::string in, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  testing::TempFolder tmp;
  for (const auto& c : cases) {
    EXPECT_EQ(SHA256Hex(c.in), c.hex) << c.in.size();
    // Each case reuses the same path, and WriteFileAtomic replaces the previous content.
    std::string path = tmp.Join("data.bin");
    ASSERT_FALSE(WriteFileAtomic(path, c.in));
    auto got = FileSHA256(path);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.hex) << c.in.size();
  }
}

TEST(SHA256, MissingFile) {
  testing::TempFolder tmp;
  auto got = FileSHA256(tmp.Join("sing-box.exe"));
  ASSERT_FALSE(got.has_value());
  // The error for a missing file must contain its name.
  EXPECT_NE(got.error().Text().find("sing-box.exe"), std::string::npos) << got.error().Text();
}

}  // namespace
}  // namespace quarlo::platform
