// Where things live on this OS. Paths travel through the program as UTF-8
// strings; PathFromUTF8 turns one into a filesystem path on every OS.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarlo::platform {

// %APPDATA% on Windows (else the known roaming folder); $XDG_CONFIG_HOME when
// absolute, else ~/.config, elsewhere.
Result<std::string> UserConfigDir();
// GetTempPathW on Windows; $TMPDIR, else /tmp, elsewhere. No trailing separator.
std::string TempDir();
// Absolute path of the running executable.
Result<std::string> ExecutablePath();

std::filesystem::path PathFromUTF8(std::string_view utf8);
std::string PathToUTF8(const std::filesystem::path& p);
// Joins with the OS separator.
std::string JoinPath(std::string_view dir, std::string_view name);
// Folder part of a path ("" when there is none).
std::string DirName(std::string_view path);

// Reads an environment variable as UTF-8 ("" when unset).
std::string Getenv(std::string_view name);
// Sets or removes a variable of this process (inherited by children started
// later). Not safe while other threads read the environment.
Error Setenv(std::string_view name, std::string_view value);
Error Unsetenv(std::string_view name);

}  // namespace quarlo::platform
