/*
 * Looks up embedded front-end files by exact path and names their content type from the file
 * extension.
 */
#include "app/bridge/assets.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace quarlo::app {

const Asset* FindAsset(std::span<const Asset> assets, std::string_view path) {
  // This is a linear scan with an exact, case-sensitive comparison, and the first entry with the
  // path wins.
  for (const auto& a : assets) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

std::string_view ContentTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // The dot must follow the last slash: "/v1.2/readme" has its dot in a directory name and so gets
  // octet-stream.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  // Only the last extension counts and case is ignored, so "/a/app.min.JS" yields ".js" and
  // text/javascript.
  std::string ext = ToLowerASCII(path.substr(dot));
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

}  // namespace quarlo::app
