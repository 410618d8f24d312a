// Bodies of the configuration API: a JSON object, or base64 of a list of
// share links. Whatever is accepted is one of the two shapes.
#include <cstdint>

#include "api/client.h"
#include "base/text.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = quarlo::fuzz::AsText(data, size);
  auto got = quarlo::api::parseConfigResponseBody(text);
  if (!got) {
    const std::string& e = got.error().Text();
    FUZZ_CHECK(e == "empty response payload" || e == "invalid response payload", e);
    return 0;
  }
  std::string trimmed = quarlo::TrimSpace(text);
  if (!trimmed.empty() && trimmed.front() == '{') return 0;  // the JSON form: any field may be set
  // The base64 form: the list's share links, the first of them as the link.
  FUZZ_CHECK(!got->SubscriptionURIs.empty(), trimmed);
  FUZZ_CHECK(got->VLESSURI == got->SubscriptionURIs.front(), got->VLESSURI);
  for (const auto& link : got->SubscriptionURIs) {
    FUZZ_CHECK(quarlo::HasPrefix(quarlo::ToLowerASCII(link), "vless://"), link);
    FUZZ_CHECK(quarlo::TrimSpace(link) == link, link);
  }
  return 0;
}
