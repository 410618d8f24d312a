// The program from start to end: elevation, one instance, the service before
// any window, the backend, then the shell until the application quits.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "app/assets.h"
#include "base/duration.h"
#include "app/backend_service.h"

namespace quarlo::app {

inline constexpr std::string_view kInstanceID = "com.quarlotun.client";
// How long "--quit" waits for the running copy: its shutdown stops the tray
// (2 s at most) and the tunnel (3 s at most).
inline constexpr Duration kQuitPatience = 20s;

// The real application service behind the backend interface.
std::shared_ptr<BackendService> NewBackendService();

// Returns the process's exit status.
int Main(int argc, char** argv, std::span<const Asset> assets);

}  // namespace quarlo::app
