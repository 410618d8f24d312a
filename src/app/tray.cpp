/*
 * Starts no tray; the stop function it returns is empty.
 */
#include "app/tray.h"

namespace quarlo::app {

StopFn startSystemTray(const ShellContextPtr&, Backend&) { return {}; }

}  // namespace quarlo::app
