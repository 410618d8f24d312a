/*
 * Keeps "tunnel.log" in the runtime folder. OpenLog creates the folder owner-only, opens the file
 * for appending, and on request empties it first when it is larger than kTunnelLogResetBytes. A
 * file it creates is set to owner read/write. The open stream goes into a shared TunnelLogFile,
 * whose mutex serializes the writers and whose Close turns later writes into no-ops. The Ensure
 * functions open the file and close it again only to create it. FormatRFC3339Local writes
 * timestamps with the local zone's offset.
 */
#include "vpn/singbox/runtime_log.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "platform/files.h"
#include "platform/paths.h"
#include "vpn/singbox/config.h"

namespace quarlo::vpn::singbox {
namespace {
// Declared here so that the public functions below can call it before its definition.
Result<std::shared_ptr<TunnelLogFile>> OpenLog(std::string_view runtimeFolder, bool resetLarge);
}  // namespace

void TunnelLogFile::Write(std::string_view data) {
  std::lock_guard lock(mu);
  if (closed_) return;
  out_.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Flushed at once so that the log can be read while the engine runs.
  out_.flush();
}

void TunnelLogFile::Close() {
  std::lock_guard lock(mu);
  // A second Close does nothing.
  if (closed_) return;
  closed_ = true;
  out_.close();
}

Result<std::string> RuntimeLogPath() {
  auto dir = RuntimeDir();
  if (!dir) return Fail(dir.error());
  return platform::JoinPath(*dir, kTunnelLogFileName);
}

Result<std::string> EnsureRuntimeLogFile() {
  auto dir = RuntimeDir();
  if (!dir) return Fail(dir.error());
  return EnsureTunnelLogFileIn(*dir);
}

Result<std::string> EnsureTunnelLogFileIn(std::string_view runtimeFolder) {
  // Only created: emptying a large log is the engine start's business, and
  // an engine may be writing to this one right now.
  auto file = OpenLog(runtimeFolder, /*resetLarge=*/false);
  if (!file) return Fail(file.error());
  (*file)->Close();
  return platform::JoinPath(runtimeFolder, kTunnelLogFileName);
}

Result<std::shared_ptr<TunnelLogFile>> openTunnelLogFile() {
  auto dir = RuntimeDir();
  if (!dir) return Fail(dir.error());
  return OpenTunnelLogFileIn(*dir);
}

Result<std::shared_ptr<TunnelLogFile>> OpenTunnelLogFileIn(std::string_view runtimeFolder) {
  return OpenLog(runtimeFolder, /*resetLarge=*/true);
}

namespace {

Result<std::shared_ptr<TunnelLogFile>> OpenLog(std::string_view runtimeFolder, bool resetLarge) {
  if (Error err = platform::MkdirAllOwnerOnly(runtimeFolder)) return Fail(err);
  std::string path = platform::JoinPath(runtimeFolder, kTunnelLogFileName);
  std::filesystem::path fsPath = platform::PathFromUTF8(path);

  // Checked before opening, because opening creates the file; the answer decides both the reset
  // and the permissions.
  bool existed = platform::FileExists(path);
  auto mode = std::ios::binary | std::ios::out | std::ios::app;
  if (existed && resetLarge) {
    auto size = platform::FileSize(path);
    // When the size cannot be read, the file is appended to as it is.
    if (size && *size > kTunnelLogResetBytes) mode = std::ios::binary | std::ios::out | std::ios::trunc;
  }
  std::ofstream out(fsPath, mode);
  if (!out.is_open()) return Fail("open " + path + ": cannot open file for writing");
  // Only a file created here gets its permissions set, through the error_code overload, so a
  // failure leaves the open in place.
  if (!existed) {
    std::error_code ec;
    std::filesystem::permissions(fsPath,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
  }
  return std::make_shared<TunnelLogFile>(std::move(out));
}

}  // namespace

std::string FormatRFC3339Local(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{}, utc{};
  {
    // The C library's broken-down time lives in a shared buffer.
    static std::mutex mu;
    std::lock_guard lock(mu);
    if (const std::tm* p = std::localtime(&secs)) local = *p;
    if (const std::tm* p = std::gmtime(&secs)) utc = *p;
  }
  // The offset comes from the difference between the local and UTC broken-down times. Example:
  // 23:30 UTC on Dec 31 is 02:30 on Jan 1 at +03:00, which gives 86400 + (2 - 23) x 3600 = 10800.
  long dayDiff = local.tm_year != utc.tm_year ? (local.tm_year > utc.tm_year ? 1 : -1)
                                               : local.tm_yday - utc.tm_yday;
  long offset = dayDiff * 86400 + (local.tm_hour - utc.tm_hour) * 3600L +
                (local.tm_min - utc.tm_min) * 60L + (local.tm_sec - utc.tm_sec);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = buf;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  long abs = offset < 0 ? -offset : offset;
  // Only hours and minutes are written: 10800 gives "+03:00", and -19800 gives "-05:30".
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, abs / 3600, (abs % 3600) / 60);
  return out + buf;
}

}  // namespace quarlo::vpn::singbox
