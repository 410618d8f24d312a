// The tray icon and its menu. It arrives with the tray work; the seam is
// here so the backend's start-up and shutdown already drive it.
#pragma once

#include <functional>

#include "app/shell.h"

namespace quarlo::app {

class Backend;

// Ends the tray and waits (at most 2 seconds) for it. May be empty.
using StopFn = std::function<void()>;

// Starts the tray unless one runs already; the stop function ends it.
StopFn startSystemTray(const ShellContextPtr& ctx, Backend& backend);

}  // namespace quarlo::app
