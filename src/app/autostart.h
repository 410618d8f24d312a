// Starting with the system and connecting by itself. The Windows Run value
// and its Linux counterpart arrive with the tray and autostart work; until
// then there is nothing to synchronise and the switch reports itself
// unavailable.
#pragma once

#include "base/error.h"
#include "settings/settings.h"

namespace quarlo::app {

// Copies an enabled system autostart entry into the settings.
void syncAutoStartSettingsFromRegistry(const settings::StoreOptions& store);
// Makes the system autostart entry match `enabled`.
Error syncAutoStartSetting(bool enabled);
bool getStartVpnWithSystem(const settings::StoreOptions& store);
Error setStartVpnWithSystem(const settings::StoreOptions& store, bool enabled);

}  // namespace quarlo::app
