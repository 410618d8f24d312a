// The record of the running engine in the runtime folder: its process id and
// executable, one a line. A client that crashed leaves its engine (and its
// full-tunnel routes) running where nothing ties the engine's life to ours;
// the next start finds it through this record and ends it before another
// engine starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace quarlo::vpn::singbox {

inline constexpr std::string_view kEngineRecordFileName = "engine.pid";

Error WriteEngineRecord(std::string_view runtimeFolder, int pid, std::string_view executable);

// Removes the record if it still names `pid` (a newer engine's record stays).
void RemoveEngineRecord(std::string_view runtimeFolder, int pid);

struct LeftoverEngine {
  int Pid = 0;
  std::string Executable;
};

// Ends the engine the record names, if that process still runs the recorded
// executable and that executable is one of `engines` (where this program
// looks for its engine), and waits at most `wait` for it to go. The record
// is removed once nothing of it runs. Nothing when there was no such
// engine; an error when one runs and could not be ended.
Result<std::optional<LeftoverEngine>> EndLeftoverEngine(std::string_view runtimeFolder,
                                                        const std::vector<std::string>& engines, Duration wait);

}  // namespace quarlo::vpn::singbox
