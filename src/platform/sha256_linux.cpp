/*
 * Implements internal::Sha256 on an OpenSSL EVP digest context. The ok flag holds the first
 * failure: once false, Update does nothing and Final fails.
 */
#include <openssl/evp.h>

#include "platform/internal.h"

namespace quarlo::platform::internal {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  bool ok = false;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  impl_->ok = impl_->ctx && EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::Update(std::string_view data) {
  if (impl_->ok && !data.empty()) {
    impl_->ok = EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) == 1;
  }
}

Result<std::array<uint8_t, 32>> Sha256::Final() {
  std::array<uint8_t, 32> out{};
  unsigned int n = 0;
  // A digest length other than 32 bytes also counts as failure.
  if (!impl_->ok || EVP_DigestFinal_ex(impl_->ctx, out.data(), &n) != 1 || n != out.size()) {
    impl_->ok = false;
    return Fail("openssl digest failed");
  }
  // Clearing ok here makes a second Final call fail.
  impl_->ok = false;  // finished
  return out;
}

}  // namespace quarlo::platform::internal
