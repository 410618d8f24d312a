/*
 * Linux side of the platform file helpers, built on POSIX calls. The internal pieces close a
 * descriptor, make one folder, test for a folder, write a brand-new file, rename over a target and
 * read in chunks, next to the public existence, removal and size queries. WriteNewFile creates,
 * fills, syncs and closes a fresh file that RenameReplace can then move over a target in one step.
 * Every failure goes through PathError with the errno captured at the failing step.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/files.h"
#include "platform/internal.h"

namespace quarlo::platform {

namespace internal {

// Resetting to -1 means a second call or a later cleanup never closes a descriptor number the
// process may have reused.
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

Error MkdirOne(const std::string& path) {
  // Mode 0700 is still narrowed by the process umask, and an existing path fails with EEXIST like
  // any other error.
  if (mkdir(path.c_str(), 0700) != 0) return PathError("mkdir", path, errno);
  return {};
}

bool IsDir(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a folder counts as one. Any stat failure, a missing
  // path included, gives false.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error WriteNewFile(const std::string& path, std::string_view data, bool& created) {
  // O_EXCL fails if anything already exists at path, so a leftover file or a link is never written
  // through. Mode 0600 is narrowed by the umask.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return PathError("open", path, errno);
  // Set only once this call has created the file, so the caller knows whether there is a file to
  // remove after a later failure.
  created = true;
  const char* p = data.data();
  size_t left = data.size();
  // write may store fewer bytes than asked for, so the loop advances by what was written and
  // retries after EINTR.
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int e = errno;
      close(fd);
      return PathError("write", path, e);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Makes the bytes durable before the caller renames the file into place.
  if (fsync(fd) != 0) {
    int e = errno;
    close(fd);
    return PathError("sync", path, e);
  }
  if (close(fd) != 0) return PathError("close", path, errno);
  return {};
}

Error RenameReplace(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) {
    return Wrap("rename " + from + " " + to, Error(SysErrorText(errno)));
  }
  return {};
}

Error ReadChunks(std::string_view path, const std::function<void(std::string_view)>& fn) {
  std::string p(path);
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", p, errno);
  // One 64 KiB buffer is reused for every chunk, so the view fn receives is valid only during that
  // call.
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return PathError("read", p, e);
    }
    fn(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  close(fd);
  return {};
}

}  // namespace internal

bool FileExists(std::string_view path) {
  struct stat st {};
  return stat(std::string(path).c_str(), &st) == 0;
}

Error RemoveFile(std::string_view path) {
  std::string p(path);
  if (unlink(p.c_str()) != 0 && errno != ENOENT) return internal::PathError("remove", p, errno);
  return {};
}

Result<uint64_t> FileSize(std::string_view path) {
  std::string p(path);
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return Fail(internal::PathError("stat", p, errno));
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace quarlo::platform
