/*
 * Pure helpers for a window shown by an external browser process: its app-mode command line and
 * the window rectangles.
 */
#include "app/desktop/edge_window.h"

#include <algorithm>

namespace quarlo::app {

std::string EdgeAppArguments(std::string_view url, std::string_view profileDir, int width, int height) {
  return platform::JoinWindowsArgs({
      "--app=" + std::string(url),
      "--window-size=" + std::to_string(width) + "," + std::to_string(height),
      "--user-data-dir=" + std::string(profileDir),
      "--no-first-run",
      "--no-default-browser-check",
  });
}

// Centres the window in the work area but never left of or above it. A 2000-wide window in a
// 1920-wide area gets workArea.left, since (1920-2000)/2 clamps to 0.
Rect CentredIn(const Rect& window, const Rect& workArea) {
  int w = window.Width(), h = window.Height();
  int left = workArea.left + std::max(0, (workArea.Width() - w) / 2);
  int top = workArea.top + std::max(0, (workArea.Height() - h) / 2);
  return Rect{left, top, left + w, top + h};
}

// Keeps the top-left corner and sets the new size.
Rect WithSize(const Rect& window, int w, int h) {
  return Rect{window.left, window.top, window.left + w, window.top + h};
}

}  // namespace quarlo::app
