/*
 * Scans the headers in order and returns the first value whose name matches under ASCII case
 * folding, or an empty string.
 */
#include "platform/http_transport.h"

#include "base/text.h"

namespace quarlo::platform {

std::string HeaderValue(const HTTPHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualFoldASCII(key, name)) return value;
  }
  return "";
}

}  // namespace quarlo::platform
