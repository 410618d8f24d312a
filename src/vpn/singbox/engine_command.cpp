/*
 * Builds the engine's launch options: the given binary run as "run -c <config>", with the runtime
 * folder as its working directory.
 */
#include "vpn/singbox/engine_command.h"

namespace quarlo::vpn::singbox {

platform::ProcessOptions EngineProcessOptions(std::string_view binaryPath, std::string_view configPath,
                                              std::string_view runtimeFolder) {
  platform::ProcessOptions opts;
  opts.executable = std::string(binaryPath);
  opts.args = {"run", "-c", std::string(configPath)};
  opts.workDir = std::string(runtimeFolder);
  return opts;
}

}  // namespace quarlo::vpn::singbox
