// The program from start to end: elevation, one instance, the service before
// any window, the backend, then the shell until the application quits.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "app/assets.h"
#include "app/backend_service.h"

namespace quarlo::app {

inline constexpr std::string_view kInstanceID = "com.quarlotun.client";

// The real application service behind the backend interface.
std::shared_ptr<BackendService> NewBackendService();

// Returns the process's exit status.
int Main(int argc, char** argv, std::span<const Asset> assets);

}  // namespace quarlo::app
