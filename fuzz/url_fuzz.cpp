// URLs and query strings: whatever the parser accepts prints to a text that
// parses again to the same print, and escaping round-trips.
#include <algorithm>
#include <cstdint>

#include "check.h"
#include "net/url.h"

using quarlo::fuzz::AsText;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = AsText(data, size);
  namespace net = quarlo::net;

  if (auto u = net::ParseURL(text)) {
    std::string printed = u->String();
    auto again = net::ParseURL(printed);
    // Two known exceptions, both the reference parser's own: an IPv6 zone may
    // hold raw non-ASCII bytes but not their escapes, which printing makes;
    // and a path with no host that decodes to "//..." ("http:/%2F...")
    // prints as an authority.
    bool zoneBytes = u->Host.find('%') != std::string::npos &&
                     std::any_of(u->Host.begin(), u->Host.end(), [](char c) { return c & 0x80; });
    bool pathAsAuthority = u->Host.empty() && u->Path.starts_with("//");
    if (!zoneBytes && !pathAsAuthority) {
      FUZZ_CHECK(again.has_value(), printed + " <- " + std::string(text));
      FUZZ_CHECK(again->String() == printed, again->String() + " != " + printed);
    }
    (void)u->Hostname();
    (void)u->Port();
    (void)u->RequestURI();
    (void)u->Query();
    // Resolving against itself, as a redirect to the same place does.
    (void)u->ResolveReference(*u).String();
  }

  quarlo::Error err;
  net::Values q = net::ParseQuery(text, &err);
  // The canonical encoding reads back as the same values, with no error.
  quarlo::Error err2;
  net::Values q2 = net::ParseQuery(q.Encode(), &err2);
  FUZZ_CHECK(!err2, err2.Text());
  FUZZ_CHECK(q2.Map() == q.Map(), q.Encode());

  auto unq = net::QueryUnescape(net::QueryEscape(text));
  FUZZ_CHECK(unq && *unq == text, net::QueryEscape(text));
  auto unp = net::PathUnescape(net::PathEscape(text));
  FUZZ_CHECK(unp && *unp == text, net::PathEscape(text));
  return 0;
}
