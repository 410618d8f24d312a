// The portable part of the Windows window host: the app-mode Edge command
// line and the window arithmetic, kept apart so they are tested everywhere.
#pragma once

#include <string>
#include <string_view>

#include "platform/process.h"

namespace quarlo::app {

// The parameters for msedge.exe: an app-mode window on `url` at the given
// size, with a profile of our own, so it is a browser process of ours
// rather than a tab handed to the user's running Edge.
std::string EdgeAppArguments(std::string_view url, std::string_view profileDir, int width, int height);

// What the user is told, in the log and by a balloon from the tray, when
// neither Edge nor the default browser would start for the window.
inline constexpr std::string_view kNoWindowSentence =
    "Не удалось открыть окно QuarloTun: не запускается ни Microsoft Edge, ни браузер по умолчанию.";

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
};

// `window` moved to the middle of `workArea`; a window larger than the work
// area keeps to its top-left corner so the title bar stays reachable.
Rect CentredIn(const Rect& window, const Rect& workArea);

// `window` with its top-left corner kept and its size set to w × h.
Rect WithSize(const Rect& window, int w, int h);

}  // namespace quarlo::app
