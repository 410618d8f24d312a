// DPAPI in user scope: no machine-wide flag, so only the same Windows account
// can open the data; never shows a dialog.
#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <string>

#include "platform/data_protection.h"
#include "platform/internal.h"
#include "platform/windows_util.h"

namespace quarlo::platform {
namespace {

// The output blob starts zeroed, so after a failed call pbData can still be null; both callers
// free it without checking first.
void localFree(void* p) {
  if (p) LocalFree(p);
}

// The blob borrows the caller's bytes without copying, so `data` must outlive the API call, and
// the const_cast only satisfies the non-const pbData field. An empty view gives a zeroed blob
// (cbData 0, pbData null).
DATA_BLOB bytesToBlob(std::string_view data) {
  DATA_BLOB blob{};
  if (!data.empty()) {
    blob.cbData = static_cast<DWORD>(data.size());
    blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(data.data()));
  }
  return blob;
}

// Copies the API-allocated buffer into a std::string so that buffer can be released right away; a
// null or zero-length blob yields an empty string.
std::string blobToBytes(const DATA_BLOB& blob) {
  if (!blob.pbData || blob.cbData == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
}

}  // namespace

Result<std::string> ProtectData(std::string_view plain, const DataProtectionOptions& opts) {
  // DATA_BLOB sizes are 32-bit DWORDs, so anything larger would be cut short by the cast in
  // bytesToBlob.
  if (plain.size() > UINT32_MAX) return Fail("data too large");
  std::wstring description = internal::Widen(opts.description);
  DATA_BLOB in = bytesToBlob(plain);
  DATA_BLOB out{};
  BOOL ok = CryptProtectData(&in, description.empty() ? nullptr : description.c_str(), nullptr, nullptr, nullptr,
                             CRYPTPROTECT_UI_FORBIDDEN, &out);
  // The error code is captured before LocalFree and the other calls below, which may change the
  // thread's last error.
  DWORD code = ok ? 0 : GetLastError();
  std::string result = ok ? blobToBytes(out) : std::string();
  // The API allocates the output buffer and the caller must release it with LocalFree; it is freed
  // on both paths before returning.
  localFree(out.pbData);
  if (!ok) return Fail(internal::SysErrorText(code));
  return result;
}

// The options go unused: decryption passes no description, entropy or prompt.
Result<std::string> UnprotectData(std::string_view sealed, const DataProtectionOptions&) {
  if (sealed.size() > UINT32_MAX) return Fail("data too large");
  DATA_BLOB in = bytesToBlob(sealed);
  DATA_BLOB out{};
  BOOL ok = CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  DWORD code = ok ? 0 : GetLastError();
  std::string result = ok ? blobToBytes(out) : std::string();
  // The decrypted plaintext is wiped from the API buffer before that buffer is released, leaving
  // only the copy in result.
  if (out.pbData && out.cbData) SecureZeroMemory(out.pbData, out.cbData);
  localFree(out.pbData);
  if (!ok) return Fail(internal::SysErrorText(code));
  return result;
}

}  // namespace quarlo::platform
