// The one rule for what the power button and the tray's toggle do. The page
// keeps a copy of it in frontend/src/lib/toggle.ts; the two are kept in step
// by tables of the same cases on each side.
#pragma once

#include <string_view>

namespace quarlo::app {

enum class ToggleAction {
  Ignore,      // a connect or disconnect is under way: it ends by itself
  Connect,
  Disconnect,
};

// Whether the window and the tray say that traffic is blocked: the guard
// holds while a lost tunnel is being brought back, or in "error".
bool TrafficBlockedFor(bool guardHolding, bool recovering, std::string_view state);

// `state` is the snapshot's state string, `recovering` its recovery flag,
// `guardHolding` whether the network guard holds. Connected disconnects; a
// recovery, which has no end of its own, is stopped like a connection, and
// so is a block of the traffic after a loss (the user gets the network
// back); any other transition is left alone; everything else connects.
ToggleAction ToggleActionFor(std::string_view state, bool recovering, bool guardHolding);

}  // namespace quarlo::app
