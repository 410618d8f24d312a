#include <string>

#include "platform/autostart.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace quarlo::platform {
namespace {

Result<std::string> EntryPath(const AutoStartOptions& opts) {
  std::string config = opts.configDir;
  if (config.empty()) {
    auto dir = UserConfigDir();
    if (!dir) return Fail(Wrap("autostart folder", dir.error()));
    config = *dir;
  }
  return JoinPath(JoinPath(config, "autostart"), std::string(kAutoStartName) + ".desktop");
}

// Characters the Exec syntax reserves: an argument holding any of them is
// quoted.
bool NeedsQuotes(std::string_view arg) {
  if (arg.empty()) return true;
  return arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string_view::npos;
}

// One Exec argument. Inside double quotes " ` $ \ take a backslash; a literal
// % is written %% because field codes are expanded before the command line
// is split.
std::string ExecArg(std::string_view arg, bool quote) {
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

// The desktop file's own string escapes, undone by its reader before the
// Exec rules apply.
std::string EscapeValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string AutoStartCommand(std::string_view executable, std::string_view arg) {
  return EscapeValue(ExecArg(executable, true) + " " + ExecArg(arg, NeedsQuotes(arg)));
}

Result<std::string> ReadAutoStart(const AutoStartOptions& opts) {
  auto path = EntryPath(opts);
  if (!path) return Fail(path.error());
  auto content = ReadFile(*path);
  if (!content) return Fail(content.error());
  // The raw value of Exec in the [Desktop Entry] group; blanks around '='
  // are not part of it.
  std::string_view rest = *content;
  bool mainGroup = false;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      mainGroup = line.substr(0, line.find(']') + 1) == "[Desktop Entry]";
      continue;
    }
    size_t eq = line.find('=');
    if (!mainGroup || eq == std::string_view::npos || TrimBlanks(line.substr(0, eq)) != "Exec") continue;
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    return std::string(value);
  }
  return Fail(*path + ": no Exec entry");
}

Error WriteAutoStart(std::string_view command, const AutoStartOptions& opts) {
  auto path = EntryPath(opts);
  if (!path) return path.error();
  if (Error err = MkdirAllOwnerOnly(DirName(*path))) return err;
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=QuarloTun\n"
      "Exec=" + std::string(command) + "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return WriteFileAtomic(*path, entry);
}

Error RemoveAutoStart(const AutoStartOptions& opts) {
  auto path = EntryPath(opts);
  if (!path) return path.error();
  return RemoveFile(*path);
}

}  // namespace quarlo::platform
