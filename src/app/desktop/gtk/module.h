// The Linux desktop side: the GTK 3 window with its WebKitGTK view and the
// Ayatana tray indicator, both on one GTK main loop. It is built as a module
// of its own (quarlotun-gtk.so, installed beside the program) and loaded only
// when a window is wanted, so a program that runs without one never maps
// GTK, WebKitGTK, GStreamer or the indicator library.
//
// The module and the program come from the same build and share the C++
// runtime, so the table below carries C++ types; the program checks the
// table's layout number and the build's version before it uses it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/bridge/host.h"
#include "app/desktop/tray_facility.h"
#include "base/error.h"

namespace quarlo::app::gtk {

// Inside the module (and in tests that link it directly).

// A GTK window host, or nullptr when GTK cannot start here.
std::unique_ptr<WindowHost> NewWindowHost();
// The tray on the window host's main loop; an error until the host set the
// loop up (see SetMainLoopAvailable).
Result<std::unique_ptr<TrayFacility>> NewTrayFacility();
// The window host calls it with true on the process's first thread once
// gtk_init_check() succeeded, and with false once its loop stopped.
void SetMainLoopAvailable(bool available);

// What the module hands the program.
struct ModuleTable {
  uint32_t layout;
  const char* version;  // the program's version it was built with
  std::unique_ptr<WindowHost> (*newWindowHost)();
  Result<std::unique_ptr<TrayFacility>> (*newTrayFacility)();
};

// Raise it whenever ModuleTable or the interfaces it hands out change.
inline constexpr uint32_t kModuleLayout = 1;
inline constexpr std::string_view kModuleFile = "quarlotun-gtk.so";
inline constexpr const char* kModuleEntry = "quarlotun_gtk_module";

// In the program.

// Loads the module at the absolute `path` and checks that it was built with
// this program. A loaded module stays loaded: what it made may live until
// the process ends.
Result<const ModuleTable*> LoadModule(const std::string& path);

// The module that NewWindowHost loaded from beside the program, or nullptr
// when none was (no display, headless, or it could not be loaded).
const ModuleTable* LoadedModule();

}  // namespace quarlo::app::gtk

extern "C" const quarlo::app::gtk::ModuleTable* quarlotun_gtk_module(void);
