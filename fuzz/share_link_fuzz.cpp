// VLESS share links. A link that parses, written out again from its parsed
// fields, parses to the same connection; a link that is refused never yields
// an engine document, and one that is accepted always does.
#include <cstdint>

#include "base/json.h"
#include "check.h"
#include "net/url.h"
#include "vpn/singbox/config.h"
#include "vpn/singbox/share_link.h"

namespace {

using quarlo::vpn::singbox::vlessLink;

// The link's fields as a share link of their own, every value explicit. A
// server with a colon is written as an IPv6 literal when `bracket` is set;
// the URL rules also let a host name carry colons before the port.
std::string Rebuild(const vlessLink& l, bool bracket) {
  quarlo::net::Values q;
  auto put = [&](const char* key, const std::string& value) {
    if (!value.empty()) q.Set(key, value);
  };
  put("type", l.Network);
  put("security", l.Security);
  put("sni", l.SNI);
  put("fp", l.Fingerprint);
  put("pbk", l.PublicKey);
  put("sid", l.ShortID);
  put("flow", l.Flow);
  put("path", l.Path);
  put("host", l.HostHeader);
  put("serviceName", l.ServiceName);
  put("authority", l.Authority);
  quarlo::net::URL u;
  u.Scheme = "vless";
  u.HasUserInfo = true;
  u.Username = l.UUID;
  u.Host = (bracket ? "[" + l.Server + "]" : l.Server) + ":" + std::to_string(l.Port);
  u.RawQuery = q.Encode();
  return u.String();
}

bool Same(const vlessLink& a, const vlessLink& b) {
  return a.UUID == b.UUID && a.Server == b.Server && a.Port == b.Port && a.Network == b.Network &&
         a.Security == b.Security && a.SNI == b.SNI && a.Fingerprint == b.Fingerprint &&
         a.PublicKey == b.PublicKey && a.ShortID == b.ShortID && a.Flow == b.Flow && a.Path == b.Path &&
         a.HostHeader == b.HostHeader && a.ServiceName == b.ServiceName && a.Authority == b.Authority;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = quarlo::fuzz::AsText(data, size);
  namespace sb = quarlo::vpn::singbox;

  auto link = sb::parseVLESS(text);
  auto doc = sb::buildRuntimeConfig(text, 9090, "full", "QuarloTun", "fuzz-secret");
  FUZZ_CHECK(link.has_value() == doc.has_value(),
             link ? "accepted link, no document: " + doc.error().Text() : "refused link yielded a document");
  if (!link) {
    FUZZ_CHECK(doc.error().Text() == link.error().Text(), doc.error().Text() + " vs " + link.error().Text());
    return 0;
  }

  auto parsedDoc = quarlo::ParseJSON(*doc);
  FUZZ_CHECK(parsedDoc.is_object(), *doc);
  bool found = false;
  for (const auto& o : parsedDoc.value("outbounds", nlohmann::json::array())) {
    if (o.value("type", "") != "vless") continue;
    found = true;
    FUZZ_CHECK(o.value("server_port", -1) == link->Port, *doc);
  }
  FUZZ_CHECK(found, *doc);

  bool colon = link->Server.find(':') != std::string::npos;
  std::string again = Rebuild(*link, colon);
  auto reparsed = sb::parseVLESS(again);
  if (!reparsed && colon) {
    again = Rebuild(*link, false);
    reparsed = sb::parseVLESS(again);
  }
  FUZZ_CHECK(reparsed.has_value(), again + ": " + (reparsed ? "" : reparsed.error().Text()));
  FUZZ_CHECK(Same(*link, *reparsed), again + " <- " + std::string(text));
  return 0;
}
