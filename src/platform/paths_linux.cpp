/*
 * Linux versions of the platform path helpers. Error codes become text through strerror_r. The
 * config and temp folders come from environment variables, with the password database as a
 * fallback for the home folder. The executable path is read from /proc/self/exe, and the
 * environment goes through getenv, setenv and unsetenv. PathFromUTF8 and PathToUTF8 pass the bytes
 * through unchanged.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/internal.h"
#include "platform/paths.h"

namespace quarlo::platform {

namespace internal {

std::string SysErrorText(unsigned long code) {
  char buf[256];
  // GNU strerror_r: returns the text, not always in buf.
  std::string text = strerror_r(static_cast<int>(code), buf, sizeof buf);
  // Lower-case like the rest of the program's error texts.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    // Only the first letter is lowered, and only when the second is not also a capital. A sentence
    // such as "No such file" becomes "no such file", while a text starting with an all-capital
    // word keeps it.
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace internal

namespace {

std::string HomeDir() {
  std::string home = Getenv("HOME");
  if (!home.empty()) return home;
  // getpwuid_r stores the entry's strings in this buffer, and pw_dir points into it. A failing or
  // empty lookup leaves the home folder as "", which UserConfigDir reports as an error.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return "";
}

}  // namespace

Result<std::string> UserConfigDir() {
  // A relative $XDG_CONFIG_HOME is invalid and ignored.
  std::string xdg = Getenv("XDG_CONFIG_HOME");
  // Trailing separators are cut so callers can join onto the result, e.g. "/x/" gives "/x".
  if (!xdg.empty() && xdg[0] == '/') return internal::TrimTrailingSeparators(xdg);
  std::string home = HomeDir();
  if (home.empty()) return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  // Example: HOME="/home/u/" gives "/home/u/.config".
  return JoinPath(internal::TrimTrailingSeparators(home), ".config");
}

std::string TempDir() {
  std::string dir = Getenv("TMPDIR");
  if (dir.empty()) return "/tmp";
  return internal::TrimTrailingSeparators(dir);
}

Result<std::string> ExecutablePath() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Fail(internal::PathError("readlink", "/proc/self/exe", errno));
    // readlink neither terminates nor reports truncation, so a result that fills the whole buffer
    // may be cut short. The buffer then doubles (4096, 8192, ...) and the read repeats.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

std::filesystem::path PathFromUTF8(std::string_view utf8) { return std::filesystem::path(utf8); }

std::string PathToUTF8(const std::filesystem::path& p) { return p.string(); }

std::string Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

Error Setenv(std::string_view name, std::string_view value) {
  // The third argument 1 replaces a value that is already set.
  if (setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
    return Wrap("setenv " + std::string(name), Error(internal::SysErrorText(errno)));
  }
  return {};
}

Error Unsetenv(std::string_view name) {
  if (unsetenv(std::string(name).c_str()) != 0) {
    return Wrap("unsetenv " + std::string(name), Error(internal::SysErrorText(errno)));
  }
  return {};
}

}  // namespace quarlo::platform
