// windows.h (through windows_util.h) must come before bcrypt.h.
#include "platform/windows_util.h"

#include <bcrypt.h>

#include "platform/internal.h"

namespace quarlo::platform::internal {

struct Sha256::Impl {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  long status = 0;  // first failure, as NTSTATUS
};

namespace {

// NTSTATUS codes with the high bit set are errors, so a negative value means failure; success and
// informational codes pass.
bool Failed(NTSTATUS s) { return s < 0; }

}  // namespace

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  NTSTATUS s = BCryptOpenAlgorithmProvider(&impl_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  // The hash object is created only after the provider opened; otherwise the provider's failing
  // status is kept.
  if (!Failed(s)) s = BCryptCreateHash(impl_->alg, &impl_->hash, nullptr, 0, nullptr, 0, 0);
  impl_->status = s;
}

Sha256::~Sha256() {
  if (impl_->hash) BCryptDestroyHash(impl_->hash);
  if (impl_->alg) BCryptCloseAlgorithmProvider(impl_->alg, 0);
}

void Sha256::Update(std::string_view data) {
  while (!Failed(impl_->status) && !data.empty()) {
    // The length goes to BCryptHashData as a ULONG, so at most 1<<30 bytes per call; 3 GiB of data
    // goes in three calls.
    ULONG chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<ULONG>(data.size());
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
    impl_->status = BCryptHashData(impl_->hash, bytes, chunk, 0);
    data.remove_prefix(chunk);
  }
}

Result<std::array<uint8_t, 32>> Sha256::Final() {
  std::array<uint8_t, 32> out{};
  if (!Failed(impl_->status)) {
    impl_->status = BCryptFinishHash(impl_->hash, out.data(), out.size(), 0);
  }
  // Reports whichever step failed first, since Update and the constructor keep that status.
  if (Failed(impl_->status)) {
    return Fail("bcrypt sha256 failed with status " +
                std::to_string(static_cast<unsigned long>(impl_->status)));
  }
  // Once this failing status is stored, Update stops at its loop check and Final reports it.
  impl_->status = static_cast<long>(0xC0000008L);  // finished: further use fails
  return out;
}

}  // namespace quarlo::platform::internal
