#include "platform/files.h"

#include "platform/internal.h"
#include "platform/paths.h"

namespace quarlo::platform {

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
  if (err) return fail(err);
  return out;
}

}  // namespace quarlo::platform
