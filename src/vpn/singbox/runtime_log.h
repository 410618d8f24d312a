// "tunnel.log" in the runtime folder: the engine's own output, framed by
// marker lines that the manager writes around every run.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarlo::vpn::singbox {

inline constexpr std::string_view kTunnelLogFileName = "tunnel.log";
// A log above this size is emptied before the next run writes to it.
inline constexpr uint64_t kTunnelLogResetBytes = 4194304;

// An open "tunnel.log". Written by the engine's output reader and by the
// manager; writes after Close are dropped.
class TunnelLogFile {
 public:
  explicit TunnelLogFile(std::ofstream out) : out_(std::move(out)) {}
  TunnelLogFile(const TunnelLogFile&) = delete;
  TunnelLogFile& operator=(const TunnelLogFile&) = delete;

  void Write(std::string_view data);
  void Close();

 private:
  std::mutex mu;
  std::ofstream out_;
  bool closed_ = false;
};

// Path of "tunnel.log" in the runtime folder.
Result<std::string> RuntimeLogPath();
// Creates "tunnel.log" if needed, closes it again and returns its path. A
// large log is left as it is (an engine may be writing to it).
Result<std::string> EnsureRuntimeLogFile();
// The same in a given runtime folder.
Result<std::string> EnsureTunnelLogFileIn(std::string_view runtimeFolder);

// Opens "tunnel.log" for appending: the runtime folder is created
// owner-only, a log above 4 MiB is emptied first, a new file is owner
// read/write.
Result<std::shared_ptr<TunnelLogFile>> openTunnelLogFile();
// The same in a given runtime folder.
Result<std::shared_ptr<TunnelLogFile>> OpenTunnelLogFileIn(std::string_view runtimeFolder);

// Local time in RFC 3339 form with seconds: "2024-05-01T14:03:09+03:00"
// ("Z" when the local zone is UTC).
std::string FormatRFC3339Local(std::chrono::system_clock::time_point t);

}  // namespace quarlo::vpn::singbox
