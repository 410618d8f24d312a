// The desktop shell: runs the application around the backend. It serves the
// front end and the bridge on loopback, opens the window through the
// system's window host (or, without one, prints the address to open), calls
// the start-up and shutdown hooks, and hands the hooks a context through
// which events, window operations, warnings and quitting go.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "app/bridge/assets.h"
#include "app/bridge/bridge.h"
#include "app/bridge/host.h"
#include "base/duration.h"
#include "base/error.h"

namespace quarlo::app {

struct ShellOptions {
  WindowOptions window;
  std::span<const Asset> assets;
  const Dispatcher* dispatcher = nullptr;
  std::function<void(const ShellContextPtr&)> onStartup;
  std::function<void(const ShellContextPtr&)> onShutdown;
  bool headless = false;
  // Empty: NewWindowHost.
  std::function<std::unique_ptr<WindowHost>()> newHost;
  // Where the headless address goes. Empty: standard output.
  std::function<void(std::string_view url)> announce;
  // How long the headless address stays good: someone has to copy it.
  Duration announcedTicketLifetime = 2min;
};

// Runs until the application quits: SIGINT/SIGTERM (or the console's close
// on Windows), the window host's quit, or ShellContext::Quit.
Error RunShell(const ShellOptions& opts);

}  // namespace quarlo::app
