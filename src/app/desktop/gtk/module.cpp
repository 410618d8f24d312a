// The module's one exported symbol: the table of what it offers.
#include "app/desktop/gtk/module.h"

namespace {

const quarlo::app::gtk::ModuleTable kTable{
    quarlo::app::gtk::kModuleLayout,
    QUARLO_VERSION,
    &quarlo::app::gtk::NewWindowHost,
    &quarlo::app::gtk::NewTrayFacility,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const quarlo::app::gtk::ModuleTable* quarlotun_gtk_module(void) {
  return &kTable;
}
