// The system's tray icon with a menu, as the tray's logic (tray.cpp) uses it.
// Windows: Shell_NotifyIconW and a popup menu on a hidden window whose
// message loop runs inside Run(). Linux: an Ayatana AppIndicator whose menu
// lives on the GTK main loop of the process's first thread.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"

namespace quarlo::app {

// Every operation except Run may be called from any thread, before, during
// or after Run.
class TrayFacility {
 public:
  struct Callbacks {
    // Once the icon is up, on Run's thread.
    std::function<void()> onReady;
    // A click on an enabled item, with the id AddMenuItem gave it. Runs on
    // the facility's own thread and must return quickly.
    std::function<void(int item)> onClick;
  };

  virtual ~TrayFacility() = default;
  // Shows the icon and blocks until Quit(). An error when the tray could not
  // be set up at all; onReady then never runs. No callback runs once Run
  // has returned.
  virtual Error Run(Callbacks cb) = 0;
  virtual void SetTooltip(std::string_view text) = 0;
  // Appends an item to the menu and returns its id.
  virtual int AddMenuItem(std::string_view title, std::string_view tooltip) = 0;
  virtual void DisableMenuItem(int item) = 0;
  virtual Error SetIconFromFile(std::string_view path) = 0;
  // `ico` holds a whole ICO file.
  virtual void SetIconFromBytes(std::span<const unsigned char> ico) = 0;
  // A balloon by the icon with a title and a sentence. A tray without
  // balloons (the AppIndicator) says so.
  virtual Error ShowBalloon(std::string_view title, std::string_view text) {
    (void)title, (void)text;
    return Error("this tray shows no balloons");
  }
  // Ends Run, at once when it has not started yet. Later calls do nothing.
  virtual void Quit() = 0;
};

// The system's tray, or an error saying why there is none here.
//
// Linux: GTK is single-threaded and the window host runs its main loop on
// the process's first thread, so the tray builds its indicator there, and
// it comes with the window host's GTK module. Without a display, in
// headless mode, or when GTK failed to initialise, the tray reports itself
// unavailable.
Result<std::unique_ptr<TrayFacility>> NewTrayFacility();

}  // namespace quarlo::app
