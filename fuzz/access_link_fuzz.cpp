// Access links. An accepted link yields a well-formed token and an http(s)
// base URL (plain HTTP only to this machine), and the canonical link made
// from those parts yields the same parts again.
#include <cstdint>

#include "authlink/authlink.h"
#include "base/text.h"
#include "check.h"
#include "net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = quarlo::fuzz::AsText(data, size);
  namespace al = quarlo::authlink;

  al::LinkParts parts = al::ExtractLinkParts(text);
  if (!parts.OK) {
    FUZZ_CHECK(parts.BaseURL.empty() && parts.Token.empty(), parts.BaseURL);
    return 0;
  }
  FUZZ_CHECK(al::ValidateTokenFormat(parts.Token), parts.Token);
  auto base = quarlo::net::ParseURL(parts.BaseURL);
  FUZZ_CHECK(base.has_value(), parts.BaseURL);
  FUZZ_CHECK(base->Scheme == "http" || base->Scheme == "https", parts.BaseURL);
  FUZZ_CHECK(!base->Hostname().empty() && base->Path.empty() && base->RawQuery.empty(), parts.BaseURL);
  if (base->Scheme == "http") FUZZ_CHECK(al::isLoopbackHost(base->Hostname()), parts.BaseURL);

  al::LinkParts again = al::ExtractLinkParts(parts.BaseURL + "/config/" + parts.Token);
  FUZZ_CHECK(again.OK && again.BaseURL == parts.BaseURL && again.Token == parts.Token,
             parts.BaseURL + " " + parts.Token);
  return 0;
}
