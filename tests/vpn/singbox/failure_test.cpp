/*
 * Tests how engine failures become status text. classifyFailure maps raw error text to a code and
 * a sentence, and classifyAndFormatFailure puts that code in brackets before the sentence.
 * formatProcessFailure picks the line of the engine's output tail that best explains an exit,
 * falling back to the signal, the exit code or the wait error. The helpers for trimming lines and
 * stripping colour codes are checked on their own, as is tailBuffer, the bounded byte store for
 * that output, including one writer and one reader at once.
 */
#include "vpn/singbox/failure.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <latch>
#include <thread>

#include "platform/process.h"
#include "vpn/singbox/binary.h"

namespace quarlo::vpn::singbox {
namespace {

// The cases pin precedence between rows: a tun-interface text with a deadline is a conflict, not a
// timeout, and a trailing "(timeout)" turns an unreachable lookup into a timeout.
TEST(ClassifyFailure, FirstMatchingRowWins) {
  struct Case {
    std::string text, code;
  };
  const Case cases[] = {
      {"sing-box binary is missing or failed trust checks: stat /x/sing-box: no such file or directory",
       "singbox_not_found"},
      {"sing-box binary not found in trusted locations, set QUARLO_SINGBOX_BINARY", "singbox_not_found"},
      {"/x/sing-box: sha256 mismatch (QUARLO_SINGBOX_SHA256): expected a, got b", "singbox_not_found"},
      {"FATAL start service: configure tun interface: Cannot create a file when that file already exists.",
       "tun_interface_conflict"},
      // A conflict that also timed out is a conflict.
      {"configure tun interface: context deadline exceeded", "tun_interface_conflict"},
      {"A device attached to the system is not functioning.", "tun_interface_conflict"},
      {"open \\\\.\\Global\\Wintun: Access is denied.", "insufficient_privileges"},
      // The program's own refusal before it starts an engine without rights.
      {"tun mode requires elevated permissions: run QuarloTun as administrator/root", "insufficient_privileges"},
      {"bind: operation not permitted", "insufficient_privileges"},
      // After the first two rows a Wintun mention means missing rights.
      {"wintun: open interface take too much time", "insufficient_privileges"},
      {"start inbound/tun[tun-in]: open interface take too much time", "tun_init_timeout"},
      {"dial tcp 203.0.113.7:443: i/o timeout", "timeout"},
      // A TLS failure that timed out is a time-out.
      {"TLS handshake timeout", "timeout"},
      {"context deadline exceeded", "timeout"},
      {"quic: handshake did not complete", "blocked_udp"},
      {"remote error: tls: bad certificate", "tls_handshake"},
      {"SSL routines::wrong version number", "tls_handshake"},
      {"invalid VLESS port", "auth_invalid"},
      {"Access link is missing", "auth_invalid"},
      {"lookup vpn.example.com: no such host", "server_unreachable"},
      {"lookup vpn.example.com: no such host (timeout)", "timeout"},
      {"dial tcp 127.0.0.1:1: connect: connection refused", "server_unreachable"},
      {"cannot resolve host", "server_unreachable"},
      {"cannot resolve", "unknown"},  // "resolve " needs its blank
      {"selected server is unavailable", "server_unreachable"},
  };
  for (const Case& c : cases) EXPECT_EQ(classifyFailure(c.text).Code, c.code) << c.text;
}

// Known codes replace the input with a fixed sentence; blank input is unknown with a generic
// sentence, and other unknown text is kept, trimmed of its surrounding spaces.
TEST(ClassifyFailure, FormatsCodeAndSentence) {
  EXPECT_EQ(classifyAndFormatFailure("sing-box binary is missing or failed trust checks: nope"),
            "[singbox_not_found] sing-box.exe not found or failed integrity checks. Place sing-box.exe and "
            "sing-box.sha256 next to quarlovpn.exe.");
  EXPECT_EQ(classifyAndFormatFailure("x509: certificate signed by unknown authority during handshake"),
            "[tls_handshake] TLS handshake failed. Check server TLS/REALITY parameters.");
  EXPECT_EQ(classifyAndFormatFailure("lookup a: no such host"),
            "[server_unreachable] Selected server is unreachable from this network.");
  EXPECT_EQ(classifyAndFormatFailure("  \n"), "[unknown] Unexpected network error.");
  EXPECT_EQ(classifyAndFormatFailure("  sing-box exited with code 1 "), "[unknown] sing-box exited with code 1");
}

// Our own texts on the engine's rights say what to do; the status line
// keeps their words (the group and the command), also when the engine
// search wrapped them in its "missing or failed trust checks".
TEST(ClassifyFailure, EngineRightsTextsKeepTheirInstructions) {
  // With a user named, the hint holds the full usermod command; with an empty user it holds
  // "<user>", as checked below.
  const std::string group = EngineGroupError("quarlotun", "alice");
  // Although the wrapper matches the not-found row, the group text decides the code, and the
  // sentence is that text alone, without the wrapper or the path.
  EXPECT_EQ(classifyAndFormatFailure("sing-box binary is missing or failed trust checks: /usr/lib/quarlotun/sing-box: " +
                                     group),
            "[insufficient_privileges] Only members of the group \"quarlotun\" may run the tunnel engine: add your "
            "account with \"sudo usermod -aG quarlotun alice\", then log out and back in.");
  EXPECT_NE(EngineGroupError("quarlotun", "").find("sudo usermod -aG quarlotun <user>"), std::string::npos);

  const std::string caps =
      "network capabilities are missing on the tunnel engine /e/sing-box (pkexec is not installed): do this";
  // The sentence is the input with its first letter capitalised and a full stop added.
  EXPECT_EQ(classifyAndFormatFailure(caps),
            "[insufficient_privileges] Network capabilities are missing on the tunnel engine /e/sing-box (pkexec "
            "is not installed): do this.");
}

TEST(ClassifyFailure, UnknownTextIsCutTo220Bytes) {
  // "Weird " is 6 bytes, so the text is 300 bytes; the sentence keeps the first 220 and appends
  // "...".
  const std::string text = "Weird " + std::string(294, 'x');
  FailureClass fc = classifyFailure(text);
  EXPECT_EQ(fc.Code, "unknown");
  EXPECT_EQ(fc.Sentence, text.substr(0, 220) + "...");
}

TEST(FormatProcessFailure, PrefersTheEnginesOwnWords) {
  // An error, HasExitStatus set and exit code 1; the killed results below carry a signal number as
  // a fourth value.
  const ProcessExitResult exit1{Error("exit status 1"), true, 1};
  // The fatal line mentions neither "failed" nor "error": it wins as the last line.
  const std::string conflict =
      "\x1b[36mINFO\x1b[0m[0000] network: updated default interface\n"
      "\x1b[31mFATAL\x1b[0m[0000] start service: configure tun interface: Cannot create a file when that "
      "file already exists.\r\n\n";
  // Colour codes, the CR and the trailing blank line are dropped, leaving the FATAL line, which
  // still classifies as a conflict.
  std::string line = formatProcessFailure(exit1, conflict);
  EXPECT_EQ(line,
            "FATAL[0000] start service: configure tun interface: Cannot create a file when that file already "
            "exists.");
  EXPECT_EQ(classifyFailure(line).Code, "tun_interface_conflict");

  // The ERROR line is chosen over the later "dial failed" line and over the last line.
  EXPECT_EQ(formatProcessFailure(exit1, "first\nERROR dns: bad answer\nthen\ndial failed\nlast\n"),
            "ERROR dns: bad answer");
  // Output of only spaces and colour codes counts as none, so the exit code is reported instead.
  EXPECT_EQ(formatProcessFailure(exit1, " \n\x1b[0m\n"), "sing-box exited with code 1");
  EXPECT_EQ(classifyAndFormatFailure(formatProcessFailure(exit1, "")), "[unknown] sing-box exited with code 1");
  // A default result reads as an unexpected exit; an error without an exit status is reported by
  // its own text.
  EXPECT_EQ(formatProcessFailure(ProcessExitResult{}, ""), "sing-box process exited unexpectedly");
  EXPECT_EQ(formatProcessFailure(ProcessExitResult{Error("wait: no child processes"), false, -1}, ""),
            "wait: no child processes");
}

// A killed engine reads as killed, and the engine's informational lines (a
// site visited, a name looked up) never stand for the reason it ended.
TEST(FormatProcessFailure, SignalsAndInformationalLines) {
  // Exit code -1 with signal 9: a signal outranks every output line, whatever it says.
  const ProcessExitResult killed{Error("signal: killed"), true, -1, 9};
  const ProcessExitResult exit1{Error("exit status 1"), true, 1};
  const ProcessExitResult clean{};
  // An INFO line about an outbound connection, the kind that never stands for the reason.
  const std::string visited =
      "\x1b[36mINFO\x1b[0m[0022] [2439836854 8ms] outbound/vless[proxy]: outbound connection to 198.18.1.1:80\n";
  struct Case {
    const char* name;
    ProcessExitResult exit;
    std::string tail, want;
  };
  // Lines led by a level such as DEBUG, INFO, WARN or TRACE, even after a zone and time stamp or
  // colour codes, are skipped unless they report a failure; "INFORMATION" is a whole word, not a
  // level, so it counts.
  const Case cases[] = {
      {"killed, its last line informational", killed, visited, "sing-box was stopped by signal 9"},
      {"killed, whatever it said", killed, "ERROR[0003] dns: exchange failed\n", "sing-box was stopped by signal 9"},
      {"killed, nothing said", killed, "", "sing-box was stopped by signal 9"},
      {"terminated", ProcessExitResult{Error("signal: terminated"), true, -1, 15}, visited,
       "sing-box was stopped by signal 15"},
      {"only informational lines", exit1,
       "DEBUG[0001] dns: lookup example.com\n" + visited + "WARN[0023] inbound/tun: packet dropped\n"
       "TRACE[0023] route: match\nINFO network: updated default interface\n"
       "+0100 2026-12-16 12:00:01 INFO dns: cached www.example.com\n"
       "-0700 2026-12-16 12:00:02 \x1b[33mWARN\x1b[0m [123 5ms] outbound/vless[proxy]: slow\n",
       "sing-box exited with code 1"},
      {"informational lines, clean exit", clean, visited, "sing-box process exited unexpectedly"},
      {"informational line naming an error still wins", exit1,
       visited + "WARN[0023] outbound/vless[proxy]: dial failed: i/o timeout\n" + visited,
       "WARN[0023] outbound/vless[proxy]: dial failed: i/o timeout"},
      {"the last line that is not informational", exit1,
       "panic: runtime: out of memory\n" + visited, "panic: runtime: out of memory"},
      {"fatal line before informational ones", exit1,
       "FATAL[0000] start service: configure tun interface: busy\n" + visited,
       "FATAL[0000] start service: configure tun interface: busy"},
      {"a word that only starts like a level", exit1, "INFORMATION withheld\n" + visited,
       "INFORMATION withheld"},
      {"a time stamp before another word", exit1, "+0100 2026-12-16 12:00:01 goroutine 1 [running]\n" + visited,
       "+0100 2026-12-16 12:00:01 goroutine 1 [running]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatProcessFailure(c.exit, c.tail), c.want) << c.name;
  }
  // A signal text matches no row, so it is classified unknown and kept as the sentence.
  EXPECT_EQ(classifyAndFormatFailure(formatProcessFailure(killed, visited)),
            "[unknown] sing-box was stopped by signal 9");
}

TEST(FormatProcessFailure, ExitResultFromWait) {
  // HasExitStatus is set only when the wait error wraps platform::ErrExited; otherwise the wait
  // error is itself the reason. An optional third argument carries the signal.
  ProcessExitResult ok = ExitResultFromWait(Error(), 0);
  EXPECT_FALSE(ok.Err);
  EXPECT_EQ(ok.ExitCode, 0);
  ProcessExitResult code3 = ExitResultFromWait(Error::Wrapped("exit status 3", platform::ErrExited), 3);
  EXPECT_TRUE(code3.HasExitStatus);
  EXPECT_EQ(formatProcessFailure(code3, ""), "sing-box exited with code 3");
  ProcessExitResult other = ExitResultFromWait(Error("wait failed"), -1);
  EXPECT_FALSE(other.HasExitStatus);
  EXPECT_EQ(formatProcessFailure(other, ""), "wait failed");
  ProcessExitResult killed = ExitResultFromWait(Error::Wrapped("signal: killed", platform::ErrExited), -1, 9);
  EXPECT_TRUE(killed.HasExitStatus);
  EXPECT_EQ(formatProcessFailure(killed, "INFO[0001] started\n"), "sing-box was stopped by signal 9");
}

TEST(ExtractUsefulError, CutsLongLinesTo900Bytes) {
  std::string longLine(1000, 'e');
  // The 1000-byte line is the one returned, cut to its first 900 bytes plus "..."; empty or blank
  // input gives an empty string.
  EXPECT_EQ(extractUsefulError("start\n" + longLine + "\n"), longLine.substr(0, 900) + "...");
  EXPECT_EQ(extractUsefulError(""), "");
  EXPECT_EQ(extractUsefulError("\n \n"), "");
}

TEST(TrimErrorLine, TrimsStripsAndCuts) {
  // Colour codes and surrounding spaces go first, and "..." is appended only when the limit
  // actually cut something.
  EXPECT_EQ(trimErrorLine("  \x1b[31mboom\x1b[0m  ", 10), "boom");
  EXPECT_EQ(trimErrorLine("abcdef", 6), "abcdef");
  EXPECT_EQ(trimErrorLine("abcdefg", 6), "abcdef...");
  // A limit of zero or below falls back to 256 bytes.
  EXPECT_EQ(trimErrorLine(std::string(300, 'a'), 0), std::string(256, 'a') + "...");
  EXPECT_EQ(trimErrorLine(std::string(300, 'a'), -4), std::string(256, 'a') + "...");
  // "ж" is two bytes: a cut inside it backs off to the character before.
  EXPECT_EQ(trimErrorLine("a\xD0\xB6\xD0\xB6", 2), "a...");
  // With a limit of 3 the cut falls just after the first "ж", which is kept whole.
  EXPECT_EQ(trimErrorLine("a\xD0\xB6\xD0\xB6", 3), "a\xD0\xB6...");
}

// Only complete colour sequences, ESC [ then digits and semicolons ending in a letter, are
// removed; ESC [ without a final letter, a cut-off sequence and an ESC ] sequence stay, and
// spacing is left untouched.
TEST(StripANSIEscapeSequences, RemovesColourCodesOnly) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"\x1b[31mERROR\x1b[0m x", "ERROR x"},
      {"\x1b[1;31;40mX\x1b[K", "X"},
      {" \x1b[0m a ", "  a "},  // not trimmed
      {"\x1b[ no letter", "\x1b[ no letter"},
      {"\x1b[12", "\x1b[12"},
      {"\x1b]0;title", "\x1b]0;title"},
      {"   ", "   "},
  };
  for (const Case& c : cases) EXPECT_EQ(stripANSIEscapeSequences(c.in), c.want);
}

// tailBuffer keeps at most its capacity, dropping the oldest bytes first; Write reports the full
// length it was given even when bytes are dropped or the capacity is zero.
TEST(TailBuffer, KeepsTheNewestBytes) {
  tailBuffer tail(16384);
  std::string all;
  // A repeating alphabet, so the kept tail can be compared by position.
  for (int i = 0; i < 20000; ++i) all += static_cast<char>('a' + i % 26);
  EXPECT_EQ(tail.Write(all.substr(0, 7000)), 7000u);
  EXPECT_EQ(tail.Write(all.substr(7000)), 13000u);
  // 20000 bytes into a capacity of 16384 keeps everything from byte 3616 on.
  EXPECT_EQ(tail.String(), all.substr(20000 - 16384));

  tailBuffer small(4);
  small.Write("ab");
  EXPECT_EQ(small.String(), "ab");
  // "ab" plus "cdefgh" is 8 bytes, so a capacity of 4 keeps "efgh"; one more byte pushes out the
  // "e".
  small.Write("cdefgh");
  EXPECT_EQ(small.String(), "efgh");
  small.Write("i");
  EXPECT_EQ(small.String(), "fghi");

  tailBuffer none(0);
  EXPECT_EQ(none.Write("discarded"), 9u);
  EXPECT_EQ(none.String(), "");
}

TEST(TailBuffer, WriterAndReaderAtOnce) {
  tailBuffer tail(1024);
  std::atomic<bool> done{false};
  std::latch readerStarted(1);
  std::thread writer([&] {
    // Writing starts only once the reader runs, so the two overlap even where threads start slowly.
    readerStarted.wait();
    for (int i = 0; i < 20000; ++i) {
      char line[16];
      // Each line is 12 bytes: "line-", six digits and a newline.
      std::snprintf(line, sizeof line, "line-%06d\n", i);
      tail.Write(line);
    }
    done = true;
  });
  // Every read sees whole writes: the tail never ends inside a line.
  size_t reads = 0, torn = 0;
  // Counting down releases the writer only once the reader is about to loop.
  readerStarted.count_down();
  do {
    std::string s = tail.String();
    // A read is torn when it exceeds the capacity or ends inside a line, either of which would
    // show a write seen halfway.
    if (s.size() > 1024 || (!s.empty() && s.back() != '\n')) ++torn;
    ++reads;
  } while (!done);
  writer.join();
  EXPECT_EQ(torn, 0u);
  std::string s = tail.String();
  // At 12 bytes a line, 1024 bytes is not a whole number of lines, so the final tail starts inside
  // a line yet ends on the last one written.
  EXPECT_EQ(s.size(), 1024u);
  EXPECT_TRUE(s.ends_with("line-019999\n"));
  EXPECT_GT(reads, 0u);
}

}  // namespace
}  // namespace quarlo::vpn::singbox
