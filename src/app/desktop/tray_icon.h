// The program's icon as an ICO file (one 32 x 32 image, 32 bits per pixel),
// drawn at build time by resources/make_icon.cpp. The tray shows it and the
// Windows executable carries the same image as its icon.
#pragma once

#include <span>

namespace quarlo::app {

std::span<const unsigned char> TrayIconICO();

}  // namespace quarlo::app
