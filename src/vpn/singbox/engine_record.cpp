/*
 * Reads, writes and removes the engine record, a two-line file of pid and executable path in the
 * runtime folder, and uses it to end a leftover engine. WriteEngineRecord replaces the file
 * atomically. RemoveEngineRecord and EndLeftoverEngine both parse it through ReadRecord, which
 * accepts only a positive whole-number pid followed by a non-empty path.
 */
#include "vpn/singbox/engine_record.h"

#include <charconv>

#include "base/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace quarlo::vpn::singbox {
namespace {

std::string RecordPath(std::string_view runtimeFolder) {
  return platform::JoinPath(runtimeFolder, kEngineRecordFileName);
}

std::optional<LeftoverEngine> ReadRecord(std::string_view runtimeFolder) {
  auto text = platform::ReadFile(RecordPath(runtimeFolder));
  if (!text) return std::nullopt;
  auto lines = Split(*text, "\n");
  // A file holding only the pid, such as "123", splits into one line and is rejected.
  if (lines.size() < 2) return std::nullopt;
  std::string pidText = TrimSpace(lines[0]);
  LeftoverEngine r;
  auto [p, ec] = std::from_chars(pidText.data(), pidText.data() + pidText.size(), r.Pid);
  // The whole trimmed first line must parse, so "12x" or "0" is rejected.
  if (ec != std::errc() || p != pidText.data() + pidText.size() || r.Pid <= 0) return std::nullopt;
  r.Executable = TrimSpace(lines[1]);
  if (r.Executable.empty()) return std::nullopt;
  return r;
}

}  // namespace

Error WriteEngineRecord(std::string_view runtimeFolder, int pid, std::string_view executable) {
  return platform::WriteFileAtomic(RecordPath(runtimeFolder),
                                   std::to_string(pid) + "\n" + std::string(executable) + "\n");
}

void RemoveEngineRecord(std::string_view runtimeFolder, int pid) {
  auto r = ReadRecord(runtimeFolder);
  // An unreadable record is removed as well; only a readable one naming another pid is kept.
  if (r && r->Pid != pid) return;
  platform::RemoveFile(RecordPath(runtimeFolder));
}

Result<std::optional<LeftoverEngine>> EndLeftoverEngine(std::string_view runtimeFolder,
                                                        const std::vector<std::string>& engines, Duration wait) {
  std::string path = RecordPath(runtimeFolder);
  if (!platform::FileExists(path)) return std::optional<LeftoverEngine>();
  auto r = ReadRecord(runtimeFolder);
  bool ours = false;
  if (r) {
    for (const auto& e : engines) ours = ours || platform::SameExecutable(e, r->Executable);
  }
  auto running = r ? platform::ProcessExecutablePath(r->Pid) : Result<std::string>(Fail("no record"));
  // Only the engine itself is ended: the id may belong to anyone by now.
  if (!r || !ours || !running || !platform::SameExecutable(*running, r->Executable)) {
    // A record that names no live engine of ours is stale and is deleted, so later starts skip it.
    platform::RemoveFile(path);
    return std::optional<LeftoverEngine>();
  }
  if (Error err = platform::KillProcessByID(r->Pid)) {
    return Fail(Wrap("end leftover engine (pid " + std::to_string(r->Pid) + ")", err));
  }
  // Even after a successful kill, this waits for the process, matched by pid and executable, to
  // disappear; on timeout the record is kept.
  if (!platform::WaitProcessGone(r->Pid, r->Executable, wait)) {
    return Fail("leftover engine (pid " + std::to_string(r->Pid) + ") still runs after " + FormatDuration(wait));
  }
  platform::RemoveFile(path);
  return std::optional<LeftoverEngine>(*r);
}

}  // namespace quarlo::vpn::singbox
