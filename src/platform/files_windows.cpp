/*
 * Windows side of the same helpers, built on wide-character Win32 calls, with each UTF-8 path
 * converted through Widen. WriteNewFile creates a file that must not exist yet, then writes,
 * flushes and closes it. RenameReplace moves it over its target and waits out brief sharing
 * conflicts. ReadChunks opens files with full sharing, so a read in progress does not stop such a
 * rename. Errors carry GetLastError codes through PathError.
 */
#include <vector>

#include "platform/files.h"
#include "platform/internal.h"
#include "platform/windows_util.h"

namespace quarlo::platform {

namespace internal {

Error MkdirOne(const std::string& path) {
  // The new folder inherits the parent's rights: under the user profile that
  // is owner-only already.
  if (!CreateDirectoryW(Widen(path).c_str(), nullptr)) {
    return PathError("mkdir", path, GetLastError());
  }
  return {};
}

bool IsDir(const std::string& path) {
  // Any failure, a missing path included, reads as not a folder.
  DWORD attrs = GetFileAttributesW(Widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Error WriteNewFile(const std::string& path, std::string_view data, bool& created) {
  // Share mode 0 keeps other opens out while the file is written, and CREATE_NEW fails if anything
  // exists at path.
  OwnedHandle h(CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) return PathError("open", path, GetLastError());
  created = true;
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // WriteFile takes a DWORD count, so data goes out in pieces of at most 1 GiB (1u << 30). A 3
    // GiB buffer takes three calls.
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!::WriteFile(h.Get(), p, chunk, &written, nullptr)) {
      return PathError("write", path, GetLastError());
    }
    p += written;
    left -= written;
  }
  // Forces the written bytes to disk before the file can be renamed into place.
  if (!FlushFileBuffers(h.Get())) return PathError("sync", path, GetLastError());
  if (!CloseHandle(h.Release())) return PathError("close", path, GetLastError());
  return {};
}

Error RenameReplace(const std::string& from, const std::string& to) {
  // A reader that has the target open keeps it from being replaced until it
  // closes it; readers hold it only for the moment of a read, so the rename
  // is tried again for up to about a second.
  constexpr int kAttempts = 50;
  DWORD err = 0;
  for (int i = 0; i < kAttempts; ++i) {
    // REPLACE_EXISTING overwrites an existing target, and WRITE_THROUGH returns only after the
    // move has reached the disk.
    if (MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return {};
    }
    err = GetLastError();
    // Only access-denied and sharing errors are retried. 50 attempts with 20 ms sleeps give the
    // one second.
    if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) break;
    Sleep(20);
  }
  return Wrap("rename " + from + " " + to, Error(SysErrorText(err)));
}

Error ReadChunks(std::string_view path, const std::function<void(std::string_view)>& fn) {
  std::string p(path);
  // Sharing delete as well as read and write lets another writer's rename replace the file while
  // it is being read.
  OwnedHandle h(CreateFileW(Widen(p).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) return PathError("open", p, GetLastError());
  std::vector<char> buf(65536);
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.Get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      return PathError("read", p, GetLastError());
    }
    // A successful read of zero bytes is the end of the file.
    if (n == 0) break;
    fn(std::string_view(buf.data(), n));
  }
  return {};
}

}  // namespace internal

bool FileExists(std::string_view path) {
  // Any attributes at all, file or folder, mean the path exists.
  return GetFileAttributesW(internal::Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Error RemoveFile(std::string_view path) {
  if (!DeleteFileW(internal::Widen(path).c_str())) {
    DWORD code = GetLastError();
    // A missing file and a missing parent folder both count as already removed.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
    return internal::PathError("remove", path, code);
  }
  return {};
}

Result<uint64_t> FileSize(std::string_view path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(internal::Widen(path).c_str(), GetFileExInfoStandard, &data)) {
    return Fail(internal::PathError("stat", path, GetLastError()));
  }
  // The size arrives as two 32-bit halves. For example, high 1 and low 16 give 4294967312 bytes.
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace quarlo::platform
