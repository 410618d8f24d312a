// A GTK module as an older build of the program left it: the entry and its
// table are there, the version is not this program's.
#include "app/desktop/gtk/module.h"

namespace {

std::unique_ptr<quarlo::app::WindowHost> NoHost() { return nullptr; }
quarlo::Result<std::unique_ptr<quarlo::app::TrayFacility>> NoTray() { return quarlo::Fail("no tray"); }

const quarlo::app::gtk::ModuleTable kTable{quarlo::app::gtk::kModuleLayout, "0.0.1", &NoHost, &NoTray};

}  // namespace

extern "C" __attribute__((visibility("default"))) const quarlo::app::gtk::ModuleTable* quarlotun_gtk_module(void) {
  return &kTable;
}
