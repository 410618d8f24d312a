/*
 * Builds and splits UTF-8 path strings that may mix '/' with the OS's own separator, keeping roots
 * such as "/" and "C:\" whole. It also turns an OS error code into an error prefixed by the failed
 * operation and its path.
 */
#include "platform/paths.h"

#include "platform/internal.h"

namespace quarlo::platform {

namespace internal {

bool IsSeparator(char c) {
  return c == '/' || c == static_cast<char>(std::filesystem::path::preferred_separator);
}

std::string TrimTrailingSeparators(std::string_view path) {
  size_t end = path.size();
  while (end > 1 && IsSeparator(path[end - 1])) {
    // Trimming stops once only a drive root is left, so "C:\\" becomes "C:\". The end > 1 test
    // does the same for "/".
    if (end == 3 && path[1] == ':') break;  // "C:\" is a root
    --end;
  }
  return std::string(path.substr(0, end));
}

Error PathError(std::string_view op, std::string_view path, unsigned long code) {
  std::string prefix(op);
  prefix += ' ';
  prefix += path;
  return Wrap(prefix, Error(SysErrorText(code)));
}

}  // namespace internal

// Leading separators of name are dropped, so ("a", "/b") gives "a", the native separator, then
// "b". An empty dir returns the stripped name, and a dir that already ends in a separator gets
// none added.
std::string JoinPath(std::string_view dir, std::string_view name) {
  while (!name.empty() && internal::IsSeparator(name.front())) name.remove_prefix(1);
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (name.empty()) return out;
  if (!internal::IsSeparator(out.back())) {
    out += static_cast<char>(std::filesystem::path::preferred_separator);
  }
  out += name;
  return out;
}

std::string DirName(std::string_view path) {
  size_t end = path.size();
  while (end > 0 && !internal::IsSeparator(path[end - 1])) --end;
  // A path with no separator, such as "file.txt", has no folder part.
  if (end == 0) return "";
  // With its separator, so that a root ("/", "C:\") survives the trim.
  return internal::TrimTrailingSeparators(path.substr(0, end));
}

}  // namespace quarlo::platform
