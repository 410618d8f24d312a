// How the engine is launched: "<binary> run -c <config>" from the runtime
// folder, output merged into one sink (set by the launcher), no console.
#pragma once

#include <string_view>

#include "platform/process.h"

namespace quarlo::vpn::singbox {

platform::ProcessOptions EngineProcessOptions(std::string_view binaryPath, std::string_view configPath,
                                              std::string_view runtimeFolder);

}  // namespace quarlo::vpn::singbox
