// DPAPI specifics: the stored description and the user-scope blob.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include "platform/data_protection.h"

namespace quarlo::platform {
namespace {

// Opens the seal with DPAPI directly and no entropy, so the check also shows that ProtectData adds
// no entropy for these options.
TEST(DataProtectionDPAPI, StoresTheDescription) {
  DataProtectionOptions opts;
  opts.description = "QuarloVPN Activation";
  auto sealed = ProtectData("secret", opts);
  ASSERT_TRUE(sealed) << sealed.error().Text();

  DATA_BLOB in{static_cast<DWORD>(sealed->size()), reinterpret_cast<BYTE*>(sealed->data())};
  DATA_BLOB out{};
  LPWSTR description = nullptr;
  // CRYPTPROTECT_UI_FORBIDDEN makes the call fail instead of showing a prompt.
  ASSERT_TRUE(CryptUnprotectData(&in, &description, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
  std::string plain(reinterpret_cast<char*>(out.pbData), out.cbData);
  std::wstring text = description ? description : L"";
  // DPAPI allocates both the plaintext buffer and the description; each is released with
  // LocalFree.
  LocalFree(out.pbData);
  LocalFree(description);
  EXPECT_EQ(plain, "secret");
  EXPECT_EQ(text, L"QuarloVPN Activation");
}

// DPAPI opens a blob only with the same entropy it was sealed with, so a blob sealed with extra
// entropy must fail through UnprotectData and carry an error text.
TEST(DataProtectionDPAPI, BlobUnderOtherEntropyIsRejected) {
  std::string plain = "secret";
  std::string extra = "other key material";
  DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(plain.data())};
  DATA_BLOB entropy{static_cast<DWORD>(extra.size()), reinterpret_cast<BYTE*>(extra.data())};
  DATA_BLOB out{};
  // Seals user-scope data directly with entropy that ProtectData does not know.
  ASSERT_TRUE(CryptProtectData(&in, L"other", &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
  std::string foreign(reinterpret_cast<char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);

  // Uses default options.
  auto opened = UnprotectData(foreign, {});
  ASSERT_FALSE(opened);
  EXPECT_FALSE(opened.error().Text().empty());
}

}  // namespace
}  // namespace quarlo::platform
