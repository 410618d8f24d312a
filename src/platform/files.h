// Files the program owns: folders only the user can enter, and writes that
// either replace the whole target or leave it untouched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarlo::platform {

// Creates `dir` and its missing parents with mode 0700 (owner-only on Windows
// through the user profile's inherited rights).
Error MkdirAllOwnerOnly(std::string_view dir);

// Writes `data` to the ".tmp" sibling (owner read/write), then renames it over
// `path`. When anything fails the temp file is removed and `path` is untouched.
// Writers of the same path in this process take turns, so readers only ever
// see a whole file.
Error WriteFileAtomic(std::string_view path, std::string_view data);

Result<std::string> ReadFile(std::string_view path);
// True when anything (file or folder) exists at `path`.
bool FileExists(std::string_view path);
// Removes a file; a missing file is not an error.
Error RemoveFile(std::string_view path);
// Size in bytes, or an error when it cannot be read.
Result<uint64_t> FileSize(std::string_view path);

}  // namespace quarlo::platform
