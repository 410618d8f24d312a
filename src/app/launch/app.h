// The program from start to end: elevation, one instance, the service before
// any window, the backend, then the shell until the application quits.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "app/backend/backend.h"
#include "app/bridge/assets.h"
#include "app/desktop/tray.h"
#include "appservice/service_api.h"
#include "base/duration.h"

namespace quarlo::app {

inline constexpr std::string_view kInstanceID = "com.quarlotun.client";
// How long "--quit" waits for the running copy: its shutdown stops the tray
// (2 s at most) and the tunnel (3 s at most).
inline constexpr Duration kQuitPatience = 20s;

// The real application service with the product's defaults.
std::shared_ptr<appservice::ServiceAPI> NewBackendService();

// The tray's view of the backend: its snapshots, the guard and the one
// toggle rule. `b` must outlive the tray.
TrayHooks TrayHooksFor(Backend& b);

// Returns the process's exit status.
int Main(int argc, char** argv, std::span<const Asset> assets);

}  // namespace quarlo::app
