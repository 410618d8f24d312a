#include "app/shell.h"

namespace quarlo::app {

// The GTK/WebKitGTK window plugs in here. Until then, and whenever neither
// DISPLAY nor WAYLAND_DISPLAY is set, the shell serves the front end headless.
std::unique_ptr<WindowHost> NewWindowHost() { return nullptr; }

}  // namespace quarlo::app
