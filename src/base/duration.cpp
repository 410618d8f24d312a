/*
 * Prints durations in the compact unit form. Below a second, one unit is used with a trimmed
 * fraction. From a second up, it prints hours, minutes and fractional seconds, and a zero minute
 * count is kept once hours are shown.
 */
#include "base/duration.h"

#include <cstdint>

namespace quarlo {
namespace {

// Writes v / 10^prec with trailing zeros (and a bare point) removed.
std::string Fraction(uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  // Pads so at least one whole digit remains: Fraction(5, 3) works on "0005" and gives "0.005".
  if (static_cast<int>(digits.size()) <= prec) digits.insert(0, prec + 1 - digits.size(), '0');
  std::string whole = digits.substr(0, digits.size() - prec);
  std::string frac = digits.substr(digits.size() - prec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? whole : whole + "." + frac;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating in unsigned arithmetic also handles the most negative count, whose magnitude does not
  // fit in int64.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = Fraction(u, 3) + "\xC2\xB5s";  // µs
    } else {
      out = Fraction(u, 6) + "ms";
    }
  } else {
    // Example: 90.5s leaves 30.5s and 1 minute, giving "1m30.5s"; exactly 3600s gives "1h0m0s".
    uint64_t secNs = u % 60'000'000'000ULL;
    uint64_t mins = u / 60'000'000'000ULL;
    out = Fraction(secNs, 9) + "s";
    if (mins > 0) {
      uint64_t hours = mins / 60;
      out = std::to_string(mins % 60) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace quarlo
