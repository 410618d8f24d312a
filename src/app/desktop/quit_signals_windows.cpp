/*
 * Routes Windows console events to onQuit. The constructor stores onQuit, points gOnQuit at it
 * under gMu and registers the handler. The destructor unregisters the handler, then clears the
 * pointer under the same lock.
 */
#include <windows.h>

#include <mutex>

#include "app/desktop/quit_signals.h"

namespace quarlo::app {
namespace {

std::mutex gMu;
std::function<void()>* gOnQuit = nullptr;  // guarded by gMu

// Runs on a thread the system creates for the console event.
BOOL WINAPI OnConsoleEvent(DWORD type) {
  // The first four events call onQuit and return TRUE, which marks them as handled. Any other
  // event returns FALSE and passes on to the next handler.
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::lock_guard lock(gMu);
      if (gOnQuit && *gOnQuit) (*gOnQuit)();
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

struct QuitSignals::Impl {
  std::function<void()> onQuit;
};

QuitSignals::QuitSignals(std::function<void()> onQuit) : impl_(std::make_unique<Impl>()) {
  impl_->onQuit = std::move(onQuit);
  {
    std::lock_guard lock(gMu);
    gOnQuit = &impl_->onQuit;
  }
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

QuitSignals::~QuitSignals() {
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  std::lock_guard lock(gMu);
  gOnQuit = nullptr;
}

}  // namespace quarlo::app
