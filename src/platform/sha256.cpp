/*
 * Produces SHA-256 digests as lower-case hex text, either of a whole file read chunk by chunk or
 * of a string in memory. Both paths feed internal::Sha256 through Update, call Final once and
 * hex-encode the resulting bytes.
 */
#include "platform/sha256.h"

#include "platform/internal.h"

namespace quarlo::platform {

namespace internal {

std::string HexLower(const uint8_t* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    // High nibble first, so the byte 0x3a becomes "3a".
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

}  // namespace internal

Result<std::string> FileSHA256(std::string_view path) {
  internal::Sha256 h;
  if (Error err = internal::ReadChunks(path, [&](std::string_view chunk) { h.Update(chunk); })) {
    return Fail(err);
  }
  auto digest = h.Final();
  // A read error passes through as it stands; only a digest failure gets the "sha256" prefix.
  if (!digest) return Fail(Wrap("sha256", digest.error()));
  return internal::HexLower(digest->data(), digest->size());
}

std::string SHA256Hex(std::string_view data) {
  internal::Sha256 h;
  h.Update(data);
  auto digest = h.Final();
  // Only a broken OS crypto library gets here; an empty digest never matches.
  if (!digest) return "";
  return internal::HexLower(digest->data(), digest->size());
}

}  // namespace quarlo::platform
