// Request heads of the page's loopback bridge, and the query and cookie
// readers applied to them: an accepted head is an origin-form request whose
// parts add up to its target, with lower-cased header names and trimmed values.
#include <cstdint>

#include "app/bridge/http.h"
#include "base/text.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = quarlo::fuzz::AsText(data, size);
  namespace app = quarlo::app;

  auto req = app::ParseRequestHead(text);
  if (!req) return 0;
  FUZZ_CHECK(!req->method.empty(), req->target);
  FUZZ_CHECK(quarlo::HasPrefix(req->target, "/"), req->target);
  std::string joined = req->path;
  if (req->target.find('?') != std::string::npos) joined += "?" + req->query;
  FUZZ_CHECK(joined == req->target, req->target);
  for (const auto& [name, value] : req->headers) {
    FUZZ_CHECK(quarlo::ToLowerASCII(name) == name, name);
    FUZZ_CHECK(quarlo::TrimSpace(value) == value || value.find('\0') != std::string::npos, value);
    FUZZ_CHECK(req->Has(name), name);
  }
  for (std::string_view key : {"k", "ticket", "token"}) (void)app::QueryParam(req->query, key);
  if (auto cookie = req->Single("cookie")) (void)app::CookieValue(*cookie, "quarlo_session");
  return 0;
}
