#include "platform/files.h"

#include <map>
#include <memory>
#include <mutex>

#include "platform/internal.h"
#include "platform/paths.h"

namespace quarlo::platform {
namespace {

// One lock per target path, so that writers of the same file in this process
// take turns: the temporary sibling has a fixed name, and two writers sharing
// it would rename each other's half-written file into place. Entries live as
// long as some writer holds them.
class PathLocks {
 public:
  std::shared_ptr<std::mutex> For(const std::string& path) {
    std::lock_guard lock(mu);
    for (auto it = locks_.begin(); it != locks_.end();) {
      it = it->second.expired() ? locks_.erase(it) : std::next(it);
    }
    auto& slot = locks_[path];
    auto held = slot.lock();
    if (!held) {
      held = std::make_shared<std::mutex>();
      slot = held;
    }
    return held;
  }

 private:
  std::mutex mu;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

PathLocks& WriteLocks() {
  static PathLocks locks;
  return locks;
}

}  // namespace

Error MkdirAllOwnerOnly(std::string_view dir) {
  std::string path = internal::TrimTrailingSeparators(dir);
  if (path.empty()) return Error("mkdir: empty path");
  if (internal::IsDir(path)) return {};
  std::string parent = DirName(path);
  if (!parent.empty() && parent != path) {
    if (Error err = MkdirAllOwnerOnly(parent)) return err;
  }
  Error err = internal::MkdirOne(path);
  if (err && internal::IsDir(path)) return {};  // made meanwhile by someone else
  return err;
}

Error WriteFileAtomic(std::string_view path, std::string_view data) {
  if (path.empty()) return Error("write: empty path");
  std::string target(path);
  std::string tmp = target + ".tmp";
  auto pathLock = WriteLocks().For(target);
  std::lock_guard writing(*pathLock);
  // A temp file left by an interrupted write goes first: the new one is
  // created exclusively, so it is owner-only whatever the old one was.
  if (Error err = RemoveFile(tmp)) return err;
  bool created = false;
  Error err = internal::WriteNewFile(tmp, data, created);
  if (!err) err = internal::RenameReplace(tmp, target);
  if (err && created) RemoveFile(tmp);
  return err;
}

Result<std::string> ReadFile(std::string_view path) {
  std::string out;
  Error err = internal::ReadChunks(path, [&](std::string_view chunk) { out.append(chunk); });
  if (err) return Fail(err);
  return out;
}

}  // namespace quarlo::platform
