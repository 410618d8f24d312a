// Turns long technical failure texts (wrapped error chains, the engine's
// coloured log lines, Windows error messages) into one useful line and a
// short code with a fixed sentence for the status line: "[code] sentence".
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarlo::vpn::singbox {

struct FailureClass {
  std::string Code;      // "timeout", "tls_handshake", ..., "unknown"
  std::string Sentence;  // the fixed user-facing sentence, or the text itself for "unknown"
};

FailureClass classifyFailure(std::string_view text);
// "[" code "] " sentence.
std::string classifyAndFormatFailure(std::string_view text);

// How a running engine ended, as its exit waiter saw it.
struct ProcessExitResult {
  Error Err;                   // empty when the engine exited with code 0
  bool HasExitStatus = false;  // Err came from the exit status (a code or a signal)
  int ExitCode = -1;           // -1 when no code is available (ended by a signal)
  int Signal = 0;              // the signal that ended the engine; 0 for none
};

// The exit result of a process whose Wait() returned `waitErr`.
ProcessExitResult ExitResultFromWait(const Error& waitErr, int exitCode, int signal = 0);

// Why a running engine ended: the signal that ended it, else the best line
// of its output, else its exit code, else the exit error. A killed engine's
// last words are whatever it was doing, not why it stopped.
std::string formatProcessFailure(const ProcessExitResult& exit, std::string_view tail);

// The first line naming a failure or an error, else the last line that is
// not one of the engine's informational lines; "" when there is none. Cut
// to 900 bytes.
std::string extractUsefulError(std::string_view text);

// Whether a line (colour codes stripped) is one of the engine's TRACE,
// DEBUG, INFO or WARN lines, with or without its time stamp. Such a line
// tells what the engine did (a site visited, a name looked up), never why
// it stopped.
bool IsInformationalEngineLine(std::string_view line);

// Trimmed, without colour codes, and cut to `limit` bytes (256 for 0 or
// less) followed by "..." when longer. The cut never splits a UTF-8 character.
std::string trimErrorLine(std::string_view text, int limit);

// Removes ESC "[" digits/semicolons letter sequences; a blank text is
// returned as it is.
std::string stripANSIEscapeSequences(std::string_view text);

// The last `max` bytes written to it. One thread may write while another
// reads.
class tailBuffer {
 public:
  explicit tailBuffer(std::ptrdiff_t max) : max_(max < 0 ? 0 : static_cast<size_t>(max)) {}

  // Always takes every byte.
  size_t Write(std::string_view bytes);
  std::string String() const;

 private:
  mutable std::mutex mu;
  const size_t max_;
  std::string data_;
};

// Bytes of engine output kept for failure texts.
inline constexpr std::ptrdiff_t kEngineOutputTailBytes = 16384;

}  // namespace quarlo::vpn::singbox
