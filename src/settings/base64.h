// Standard base64 (RFC 4648 alphabet, padded).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quarlo::settings {

std::string EncodeBase64(std::string_view data);
// Strict about the alphabet and the padding; line breaks are skipped. The
// error names the offset of the first bad byte: "illegal base64 data at input
// byte 4".
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace quarlo::settings
