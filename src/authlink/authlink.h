// The access link the service hands out: an address whose path holds
// "/config/<token>". Turning the pasted text into the service's base URL and
// the access token happens here, without any network access.
#pragma once

#include <string>
#include <string_view>

namespace quarlo::authlink {

// A rejected link carries no reason: OK is false and both texts are empty.
struct LinkParts {
  std::string BaseURL;  // lower-cased scheme + "://" + authority as written
  std::string Token;    // percent-decoded access token
  bool OK = false;
};

LinkParts ExtractLinkParts(std::string_view input);

// Drops surrounding Unicode white space (line breaks included).
std::string NormalizeInput(std::string_view input);

// 32 to 512 bytes of A-Z, a-z, 0-9, '-' and '_'.
bool ValidateTokenFormat(std::string_view token);

bool isASCII(std::string_view s);

// "localhost" in any case, or an IPv4/IPv6 literal in 127.0.0.0/8 or ::1
// (IPv4-mapped forms count). Host names are never looked up.
bool isLoopbackHost(std::string_view host);

}  // namespace quarlo::authlink
