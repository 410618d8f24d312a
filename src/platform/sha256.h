// SHA-256 as lower-case hex (OpenSSL libcrypto on Linux, BCrypt on Windows).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quarlo::platform {

Result<std::string> FileSHA256(std::string_view path);
std::string SHA256Hex(std::string_view data);

}  // namespace quarlo::platform
