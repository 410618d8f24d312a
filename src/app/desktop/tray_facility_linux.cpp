// The Linux tray is GTK's and lives in the GTK module with the window host
// (gtk/module.h); it is there only when the window host loaded the module.
#include "app/desktop/gtk/module.h"
#include "app/desktop/tray_facility.h"

namespace quarlo::app {

Result<std::unique_ptr<TrayFacility>> NewTrayFacility() {
  const gtk::ModuleTable* module = gtk::LoadedModule();
  if (!module) return Fail("no GTK main loop (no display, or running headless)");
  return module->newTrayFacility();
}

}  // namespace quarlo::app
