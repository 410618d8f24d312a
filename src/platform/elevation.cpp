/*
 * Decides from a raw Linux file-capability attribute value whether it grants the network
 * capabilities that a TUN device or the guard's helper needs. Grants reads the little-endian magic
 * word and picks the minimum length for its revision. It then requires the effective flag and
 * tests the requested bits against the permitted word that follows the magic.
 */
#include "platform/elevation.h"

#include <cstdint>

namespace quarlo::platform {
namespace {

constexpr uint32_t kRevisionMask = 0xFF000000;
constexpr uint32_t kFlagEffective = 0x000001;
constexpr uint32_t kRevision1 = 0x01000000;
constexpr uint32_t kRevision2 = 0x02000000;
constexpr uint32_t kRevision3 = 0x03000000;
constexpr int kCapNetAdmin = 12;
constexpr int kCapNetRaw = 13;

// Reads four bytes starting at `at` as a little-endian 32-bit value; the caller must already know
// that at+4 bytes exist.
uint32_t Le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

}  // namespace

namespace {

bool Grants(std::string_view raw, uint32_t needed) {
  if (raw.size() < 4) return false;
  uint32_t magic = Le32(raw, 0);
  size_t want = 0;
  // Example: a magic of 0x02000001 is revision 2 with the effective flag set, so at least 20 bytes
  // are required; any other revision is rejected.
  switch (magic & kRevisionMask) {
    case kRevision1: want = 12; break;
    case kRevision2: want = 20; break;
    case kRevision3: want = 24; break;
    default: return false;
  }
  if (raw.size() < want || !(magic & kFlagEffective)) return false;
  // The network capabilities sit in the low word of the permitted set.
  uint32_t permitted = Le32(raw, 4);
  return (permitted & needed) == needed;
}

}  // namespace

bool FileCapabilitiesGrantTun(std::string_view raw) {
  // Every requested bit must be set: (1<<12)|(1<<13) = 0x3000, so holding only one of the two
  // fails.
  return Grants(raw, (1u << kCapNetAdmin) | (1u << kCapNetRaw));
}

bool FileCapabilitiesGrantGuard(std::string_view raw) { return Grants(raw, 1u << kCapNetAdmin); }

}  // namespace quarlo::platform
