/*
 * Decides the power button's action from the snapshot's state string, its recovery flag and
 * whether the network guard holds.
 */
#include "app/backend/toggle.h"

#include "vpn/connection.h"

namespace quarlo::app {

bool TrafficBlockedFor(bool guardHolding, bool recovering, std::string_view state) {
  return guardHolding && (recovering || state == vpn::ToString(vpn::StateError));
}

ToggleAction ToggleActionFor(std::string_view state, bool recovering, bool guardHolding) {
  // For example, "error" with the guard holding disconnects, while "error" without the guard
  // connects.
  if (recovering || TrafficBlockedFor(guardHolding, recovering, state)) return ToggleAction::Disconnect;
  if (state == vpn::ToString(vpn::StateConnected)) return ToggleAction::Disconnect;
  if (state == vpn::ToString(vpn::StateConnecting) || state == vpn::ToString(vpn::StateDisconnecting)) {
    return ToggleAction::Ignore;
  }
  return ToggleAction::Connect;
}

}  // namespace quarlo::app
