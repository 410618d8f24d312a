#include "app/shell.h"

namespace quarlo::app {

// The app-mode Edge window plugs in here. Until then the shell serves the
// front end headless.
std::unique_ptr<WindowHost> NewWindowHost() { return nullptr; }

}  // namespace quarlo::app
