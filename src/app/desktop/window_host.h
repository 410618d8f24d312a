// The window host this system offers: a GTK window with WebKitGTK in the
// module beside the program on Linux, an app-mode Edge window on Windows.
#pragma once

#include <memory>

#include "app/bridge/host.h"

namespace quarlo::app {

// The window host this system offers, or nullptr when no window can open here
// (no display); the shell then serves the front end headless.
std::unique_ptr<WindowHost> NewWindowHost();

}  // namespace quarlo::app
