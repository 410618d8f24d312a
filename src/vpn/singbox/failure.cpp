#include "vpn/singbox/failure.h"

#include <array>
#include <cctype>
#include <initializer_list>

#include "base/text.h"
#include "platform/process.h"

namespace quarlo::vpn::singbox {
namespace {

struct FailureRule {
  std::string_view code;
  std::initializer_list<std::string_view> needles;
  std::string_view sentence;  // empty: the text from the needle on, which says what to do
};

// Tried in order; the first rule with a matching substring wins. The order
// carries meaning: a TUN conflict that also timed out is a conflict, a TLS
// failure that timed out is a time-out, and a Wintun mention left over after
// the first two rules means missing rights. Our own texts on the engine's
// rights come first: they name the group or the step that grants them.
const std::array<FailureRule, 10> kFailureRules = {{
    {"insufficient_privileges", {"only members of the group", "network capabilities are missing"}, ""},
    {"singbox_not_found",
     {"sing-box binary not found", "sing-box binary is missing", "sing-box.exe",
      "set quarlo_singbox_binary", "sha256 mismatch", "hash pinning is required"},
     "sing-box.exe not found or failed integrity checks. Place sing-box.exe and sing-box.sha256 "
     "next to quarlovpn.exe."},
    {"tun_interface_conflict",
     {"cannot create a file when that file already exists", "configure tun interface",
      "a device attached to the system is not functioning", "file already exists"},
     "Windows reports an existing Wintun interface conflict. Remove stale Wintun/Nekoray/sing-box "
     "adapters in Device Manager and reconnect."},
    {"insufficient_privileges",
     {"access is denied", "permission denied", "operation not permitted", "requires elevated permissions",
      "wintun"},
     "TUN mode requires elevated permissions on this OS. Restart the app with administrator/root "
     "rights."},
    {"tun_init_timeout",
     {"inbound/tun", "open interface take too much time", "open interface"},
     "Windows could not initialize the Wintun interface in time. Try running QuarloTun as "
     "Administrator and remove stale Wintun adapters (Nekoray/sing-box) in Device Manager."},
    {"timeout",
     {"deadline exceeded", "timed out", "timeout"},
     "Network timeout while establishing the tunnel."},
    {"blocked_udp", {"quic", "udp/443"}, "UDP/443 appears blocked on this network."},
    {"tls_handshake",
     {"tls", "ssl", "handshake"},
     "TLS handshake failed. Check server TLS/REALITY parameters."},
    {"auth_invalid",
     {"invalid vless", "access link is missing"},
     "Access credentials are invalid or expired."},
    {"server_unreachable",
     {"no such host", "connection refused", "network is unreachable", "host is down", "resolve ",
      "selected server is unavailable"},
     "Selected server is unreachable from this network."},
}};

constexpr std::string_view kUnexpectedNetworkError = "Unexpected network error.";

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Length of the prefix of `s` that is at most `limit` bytes and does not end
// inside a UTF-8 sequence.
size_t Utf8CutPoint(std::string_view s, size_t limit) {
  if (limit >= s.size()) return s.size();
  size_t cut = limit;
  // Step back over continuation bytes to the start of the character that
  // straddles the cut.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80 && limit - cut < 3) --cut;
  if ((static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) return limit;  // not UTF-8 anyway
  return cut;
}

}  // namespace

FailureClass classifyFailure(std::string_view text) {
  std::string trimmed = TrimSpace(text);
  if (trimmed.empty()) return {"unknown", std::string(kUnexpectedNetworkError)};
  std::string lower = ToLowerASCII(trimmed);
  for (const FailureRule& rule : kFailureRules) {
    for (std::string_view needle : rule.needles) {
      if (size_t at = lower.find(needle); at != std::string::npos) {
        if (rule.sentence.empty()) {
          std::string own = trimmed.substr(at);
          own[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(own[0])));
          return {std::string(rule.code), own + "."};
        }
        return {std::string(rule.code), std::string(rule.sentence)};
      }
    }
  }
  return {"unknown", trimErrorLine(trimmed, 220)};
}

std::string classifyAndFormatFailure(std::string_view text) {
  FailureClass fc = classifyFailure(text);
  std::string code = fc.Code.empty() ? "unknown" : fc.Code;
  std::string sentence = IsBlank(fc.Sentence) ? std::string(kUnexpectedNetworkError) : fc.Sentence;
  return "[" + code + "] " + sentence;
}

ProcessExitResult ExitResultFromWait(const Error& waitErr, int exitCode, int signal) {
  return ProcessExitResult{waitErr, Is(waitErr, platform::ErrExited), exitCode, signal > 0 ? signal : 0};
}

std::string formatProcessFailure(const ProcessExitResult& exit, std::string_view tail) {
  if (exit.Signal > 0) return "sing-box was stopped by signal " + std::to_string(exit.Signal);
  std::string useful = extractUsefulError(tail);
  if (!useful.empty()) return useful;
  if (!exit.Err) return "sing-box process exited unexpectedly";
  if (exit.HasExitStatus) return "sing-box exited with code " + std::to_string(exit.ExitCode);
  return exit.Err.Text();
}

std::string extractUsefulError(std::string_view text) {
  std::string last;
  for (const std::string& raw : Split(text, "\n")) {
    // Strip after trimming too: a line made only of colour codes is empty.
    std::string line = TrimSpace(stripANSIEscapeSequences(TrimSpace(raw)));
    if (line.empty()) continue;
    if (ContainsFold(line, "failed") || ContainsFold(line, "error")) return trimErrorLine(line, 900);
    if (!IsInformationalEngineLine(line)) last = std::move(line);
  }
  return last.empty() ? std::string() : trimErrorLine(last, 900);
}

bool IsInformationalEngineLine(std::string_view line) {
  // The engine's full time stamp, "-0700 2006-01-02 15:04:05 ", when it
  // writes one: a digit where the pattern has '9', a sign where it has '+'.
  constexpr std::string_view kStamp = "+9999 9999-99-99 99:99:99 ";
  bool stamped = line.size() >= kStamp.size();
  for (size_t i = 0; stamped && i < kStamp.size(); ++i) {
    const char c = line[i];
    switch (kStamp[i]) {
      case '9': stamped = c >= '0' && c <= '9'; break;
      case '+': stamped = c == '+' || c == '-'; break;
      default: stamped = c == kStamp[i];
    }
  }
  if (stamped) line.remove_prefix(kStamp.size());
  // Then the level, followed by "[seconds]" or a blank.
  for (std::string_view level : {"TRACE", "DEBUG", "INFO", "WARN"}) {
    if (line.starts_with(level) && (line.size() == level.size() || line[level.size()] == '[' ||
                                    line[level.size()] == ' ')) {
      return true;
    }
  }
  return false;
}

std::string trimErrorLine(std::string_view text, int limit) {
  if (limit <= 0) limit = 256;
  std::string s = stripANSIEscapeSequences(TrimSpace(text));
  if (s.size() <= static_cast<size_t>(limit)) return s;
  return s.substr(0, Utf8CutPoint(s, static_cast<size_t>(limit))) + "...";
}

std::string stripANSIEscapeSequences(std::string_view text) {
  if (IsBlank(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
      if (j < text.size() && IsLetter(text[j])) {
        i = j + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

size_t tailBuffer::Write(std::string_view bytes) {
  std::lock_guard lock(mu);
  if (bytes.size() >= max_) {
    data_.assign(bytes.substr(bytes.size() - max_));
  } else {
    size_t keep = max_ - bytes.size();
    if (data_.size() > keep) data_.erase(0, data_.size() - keep);
    data_.append(bytes);
  }
  return bytes.size();
}

std::string tailBuffer::String() const {
  std::lock_guard lock(mu);
  return data_;
}

}  // namespace quarlo::vpn::singbox
