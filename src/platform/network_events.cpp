/*
 * Decides whether an interface name belongs to the tunnel engine by a prefix match that is either
 * exact or case-blind, and collects the notes of one burst of network changes. ChangeNotes keeps
 * distinct notes up to kMaxNotes; past that, only a flag remembers that more came. Take joins the
 * kept notes and resets both the list and the flag, so the next burst starts empty.
 */
#include <algorithm>
#include <cctype>

#include "platform/internal.h"

namespace quarlo::platform::internal {

namespace {

// The size check comes first so std::equal never reads past the end of `s`. The case-blind path
// lowers each byte as an unsigned char, which keeps bytes above 127 valid for std::tolower;
// "WireGuard1" starts with "wire" only when ignoreCase is set.
bool StartsWith(std::string_view s, std::string_view prefix, bool ignoreCase) {
  if (prefix.size() > s.size()) return false;
  if (!ignoreCase) return s.substr(0, prefix.size()) == prefix;
  return std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

// A burst after a network switch can touch dozens of routes; the log needs
// the gist only.
constexpr size_t kMaxNotes = 6;

}  // namespace

// Empty prefixes are skipped, because an empty prefix would match every name. The first prefix
// that matches returns true, so the order of the list does not matter.
bool IsEngineInterface(std::string_view name, const NetworkWatchOptions& opts, bool ignoreCase) {
  for (const std::string& prefix : opts.ignoredInterfacePrefixes) {
    if (!prefix.empty() && StartsWith(name, prefix, ignoreCase)) return true;
  }
  return false;
}

// Duplicates are checked before the cap, so repeating a note that is already kept never sets the
// overflow flag. With a through f kept, a new note g is dropped and only sets overflowed_.
void ChangeNotes::Add(std::string note) {
  if (std::find(notes_.begin(), notes_.end(), note) != notes_.end()) return;
  if (notes_.size() >= kMaxNotes) {
    overflowed_ = true;
    return;
  }
  notes_.push_back(std::move(note));
}

// With notes a through f and the overflow flag set, this gives "a; b; c; d; e; f; ...".
std::string ChangeNotes::Take() {
  std::string out;
  for (const std::string& n : notes_) {
    if (!out.empty()) out += "; ";
    out += n;
  }
  if (overflowed_) out += out.empty() ? "..." : "; ...";
  notes_.clear();
  overflowed_ = false;
  return out;
}

}  // namespace quarlo::platform::internal
