/*
 * Autostart operations that have no effect: both syncs do nothing, the switch reads false, and
 * every attempt to set it fails.
 */
#include "app/autostart.h"

namespace quarlo::app {

void syncAutoStartSettingsFromRegistry(const settings::StoreOptions&) {}

Error syncAutoStartSetting(bool) { return {}; }

bool getStartVpnWithSystem(const settings::StoreOptions&) { return false; }

Error setStartVpnWithSystem(const settings::StoreOptions&, bool) {
  return Error("autostart is not available yet");
}

}  // namespace quarlo::app
