/*
 * Tests ActivateAccess, which turns pasted text into a message, an ok flag and a result. A vless
 * link is taken as it stands. A link ending in /config/TOKEN is split into a base URL and a token
 * and checked through the APIClient: a ready link or a structured profile in the answer fills the
 * result, and errors become messages. FakeAPI plays the client and records what it was asked. Also
 * covered are the two builders of a vless link from a profile, the device id read from a link, and
 * the error mapping.
 */
#include "core/access.h"

#include <gtest/gtest.h>

#include "vpn/singbox/share_link.h"

namespace quarlo::core {
namespace {

const std::string kToken = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789";
const std::string kAccessLink = "https://vpn.quarlotun.com/config/" + kToken;
const std::string kProfileUUID = "3f2a9c1e-0b4d-4e8f-9a7b-1c2d3e4f5a6b";

// Answers every call with the result it was given and records what it was asked.
class FakeAPI final : public api::APIClient {
 public:
  explicit FakeAPI(Result<api::ConfigResponse> answer) : answer_(std::move(answer)) {}
  Result<api::ConfigResponse> CheckConfig(const Token&, std::string_view baseURL,
                                          std::string_view accessToken) override {
    ++calls;
    lastBase = baseURL;
    lastToken = accessToken;
    return answer_;
  }
  // The server argument is dropped, so this call is counted and recorded the same way as
  // CheckConfig.
  Result<api::ConfigResponse> CheckConfigForServer(const Token& tok, std::string_view baseURL,
                                                   std::string_view accessToken,
                                                   std::string_view) override {
    return CheckConfig(tok, baseURL, accessToken);
  }
  int calls = 0;
  std::string lastBase, lastToken;

 private:
  Result<api::ConfigResponse> answer_;
};

// Blanks around Protocol, UUID, Server and PBK, and upper case in Protocol and Security, show that
// the builders trim and fold them. With no SNI set, ServerName stands in for it.
api::ConfigResponse RealityProfile() {
  api::ConfigResponse r;
  r.Protocol = " VLESS ";
  r.UUID = " " + kProfileUUID + " ";
  r.Server = " srv.example ";
  r.Port = 8443;
  r.Security = "REALITY";
  r.PBK = " pub+key/= ";
  r.ServerName = "srv.example";
  return r;
}

TEST(ActivateAccess, EveryMessage) {
  api::ConfigResponse withLink;
  withLink.VLESSURI = "  vless://" + kProfileUUID + "@h.example:443?security=tls \n";
  withLink.SubscriptionURIs = {" vless://a@b:1 ", "vless://c@d:2"};
  withLink.ServerName = " Франкфурт ";
  withLink.Region = " DE ";

  api::ConfigResponse badUUID = RealityProfile();
  badUUID.UUID = "not-a-uuid";
  api::ConfigResponse noPBK = RealityProfile();
  // A PBK of only blanks counts as missing once trimmed.
  noPBK.PBK = " ";

  // Without a client, an access link is accepted for checking later. Not-found and no-longer-valid
  // errors get their own messages even when wrapped. A timeout or any other error gives the
  // general failure message.
  const struct {
    const char* name;
    std::string input;
    std::shared_ptr<FakeAPI> api;
    std::string message;
    bool ok;
  } cases[] = {
      {"blank", " \r\n ", nullptr, "Пожалуйста, вставьте ссылку на конфиг.", false},
      {"direct link", "vless://" + kProfileUUID + "@h.example:443", nullptr,
       "VLESS ссылка принята. Подключение будет выполнено напрямую.", true},
      {"vless without @", "vless://h.example:443?security=tls", nullptr,
       "Некорректная ссылка. Ожидается формат .../config/TOKEN или vless://...", false},
      {"no api client", kAccessLink, nullptr, "Ссылка принята. Проверка на сервере будет при подключении.",
       true},
      {"404", kAccessLink, std::make_shared<FakeAPI>(Fail(Wrap("get", api::ErrConfigNotFound))),
       "Конфигурация не найдена. Проверьте ссылку.", false},
      {"410", kAccessLink, std::make_shared<FakeAPI>(Fail(api::ErrConfigNoLongerValid)),
       "Ссылка устарела. Запросите новую конфигурацию.", false},
      {"timeout", kAccessLink, std::make_shared<FakeAPI>(Fail(Wrap("Get \"https://h\"", ErrDeadlineExceeded))),
       "Не удалось проверить конфигурацию на сервере.", false},
      {"500", kAccessLink, std::make_shared<FakeAPI>(Fail("unexpected status code from API")),
       "Не удалось проверить конфигурацию на сервере.", false},
      {"bad uuid", kAccessLink, std::make_shared<FakeAPI>(badUUID), "Сервер вернул неполную конфигурацию.",
       false},
      {"reality without pbk", kAccessLink, std::make_shared<FakeAPI>(noPBK),
       "Сервер вернул неполную конфигурацию.", false},
      {"ready", kAccessLink, std::make_shared<FakeAPI>(withLink),
       "Конфигурация проверена и готова к подключению.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActivateOutcome out = ActivateAccess(Token(), c.api, c.input);
    EXPECT_EQ(out.message, c.message);
    EXPECT_EQ(out.ok, c.ok);
    // A refusal must leave the result at its default, so callers see no partial link or token.
    if (!c.ok) {
      EXPECT_EQ(out.result, ActivateResult{});
    }
    // Each case with a client must make exactly one call, with the base and token cut from
    // kAccessLink.
    if (c.api) {
      EXPECT_EQ(c.api->calls, 1);
      EXPECT_EQ(c.api->lastBase, "https://vpn.quarlotun.com");
      EXPECT_EQ(c.api->lastToken, kToken);
    }
  }
}

TEST(ActivateAccess, RefusedHostThroughTheRealClient) {
  // Refused by the allow-list before anything is dialled.
  std::shared_ptr<api::APIClient> client = api::NewHTTPClient();
  ActivateOutcome out = ActivateAccess(Token(), client, "https://vpn.example/config/" + kToken);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.message, "Не удалось проверить конфигурацию на сервере.");
}

// Outer whitespace is trimmed, but case, the bracketed IPv6 host, the query and the fragment stay
// as pasted. The server name is the host without its brackets.
TEST(ActivateAccess, DirectLinkKeptAsPasted) {
  const std::string link = "VLESS://" + kProfileUUID + "@[2001:DB8::1]:443?Security=TLS#Name";
  ActivateOutcome out = ActivateAccess(Token(), nullptr, "\t" + link + "\n");
  ASSERT_TRUE(out.ok);
  ActivateResult want;
  want.VLESSURI = link;
  want.ServerName = "2001:DB8::1";
  EXPECT_EQ(out.result, want);
}

TEST(ActivateAccess, ResultFromTheAnswer) {
  // A link and a list, no device id anywhere: the link's user id stands in.
  api::ConfigResponse resp;
  resp.VLESSURI = "  vless://" + kProfileUUID + "@h.example:443?security=tls \n";
  resp.SubscriptionURIs = {" vless://a@b:1 ", "vless://c@d:2"};
  resp.ServerName = " Франкфурт ";
  resp.Region = " DE ";
  auto fake = std::make_shared<FakeAPI>(resp);
  ActivateOutcome out = ActivateAccess(Token(), fake, "  " + kAccessLink + "  ");
  ASSERT_TRUE(out.ok);
  // The link, server name and region come back trimmed while subscription entries are kept as
  // sent. The device id is the link's user part, and the last two values are the base URL and
  // token cut from the access link.
  ActivateResult want{"vless://" + kProfileUUID + "@h.example:443?security=tls",
                      {" vless://a@b:1 ", "vless://c@d:2"},
                      "Франкфурт",
                      "DE",
                      kProfileUUID,
                      "https://vpn.quarlotun.com",
                      kToken};
  EXPECT_EQ(out.result, want);

  // A structured answer: the link is built, and a device id given wins.
  api::ConfigResponse structured = RealityProfile();
  structured.DeviceID = " dev-7 ";
  out = ActivateAccess(Token(), std::make_shared<FakeAPI>(structured), kAccessLink);
  ASSERT_TRUE(out.ok);
  // For a structured answer the result's link must equal the activation builder's output for the
  // same profile.
  EXPECT_EQ(out.result.VLESSURI, *buildVLESSURIFromActivationPayload(&structured));
  EXPECT_EQ(out.result.DeviceID, "dev-7");
  EXPECT_TRUE(out.result.SubscriptionURIs.empty());
}

// Both builders must give the same link for a valid profile, but each words its refusals
// differently. Query keys are sorted by byte, and values are form-escaped ('+', '/', '=' become
// %2B, %2F, %3D; a blank becomes '+'). Keys foreign to the chosen security or transport are left
// out.
TEST(BuildVLESSURI, StructuredTable) {
  auto with = [](auto edit) {
    api::ConfigResponse r = RealityProfile();
    edit(r);
    return r;
  };
  const std::string base = "vless://" + kProfileUUID + "@srv.example:8443?";
  const struct {
    const char* name;
    api::ConfigResponse resp;
    std::string link;  // expected link, or
    std::string activationErr, structuredErr;
  } cases[] = {
      {"reality without sni takes the server name", RealityProfile(),
       base + "fp=chrome&pbk=pub%2Bkey%2F%3D&security=reality&sni=srv.example&type=tcp", "", ""},
      {"every key in byte order",
       with([](auto& r) {
         r.SNI = "sni.example";
         r.FP = "firefox";
         r.SID = "ab12";
         r.SPX = "/s p";
         r.Flow = "xtls-rprx-vision";
         // The transport is lowercased into type=ws, and ServiceName, a grpc key, is dropped.
         r.Transport = "WS";
         r.WSHost = "cdn.example";
         r.WSPath = "/ws";
         r.ServiceName = "ignored-for-ws";
       }),
       base + "flow=xtls-rprx-vision&fp=firefox&host=cdn.example&path=%2Fws&pbk=pub%2Bkey%2F%3D"
              "&security=reality&sid=ab12&sni=sni.example&spx=%2Fs+p&type=ws",
       "", ""},
      {"grpc", with([](auto& r) {
         r.Security = "tls";
         r.Transport = "grpc";
         r.ServiceName = "svc";
         r.Authority = "auth.example";
         // A ws path does not belong to grpc, so it is left out.
         r.WSPath = "/ignored";
       }),
       base + "authority=auth.example&security=tls&serviceName=svc&type=grpc", "", ""},
      {"no security: none, and no reality keys", with([](auto& r) {
         // An empty Security becomes security=none, and the reality-only keys sni and fp are
         // dropped even when set.
         r.Security = "";
         r.SNI = "x";
         r.FP = "chrome";
       }),
       base + "security=none&type=tcp", "", ""},
      {"missing pbk", with([](auto& r) { r.PBK = ""; }), "", "reality params are incomplete",
       "server returned incomplete reality config: missing sni/pbk"},
      {"missing sni and server name", with([](auto& r) { r.ServerName = " "; }), "",
       "reality params are incomplete", "server returned incomplete reality config: missing sni/pbk"},
      {"bad uuid", with([](auto& r) { r.UUID = "3f2a9c1e0b4d4e8f9a7b1c2d3e4f5a6b"; }), "", "invalid uuid",
       "server returned invalid vless id: expected uuid in structured payload"},
      {"uuid with a tail", with([](auto& r) { r.UUID = kProfileUUID + "0"; }), "", "invalid uuid",
       "server returned invalid vless id: expected uuid in structured payload"},
      {"other protocol", with([](auto& r) { r.Protocol = "vmess"; }), "", "unsupported protocol",
       "unsupported protocol in structured payload"},
      {"port 0", with([](auto& r) { r.Port = 0; }), "", "incomplete payload",
       "incomplete structured payload"},
      {"blank server", with([](auto& r) { r.Server = " "; }), "", "incomplete payload",
       "incomplete structured payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = buildVLESSURIFromActivationPayload(&c.resp);
    auto s = buildVLESSURIFromStructuredPayload(&c.resp);
    if (!c.link.empty()) {
      ASSERT_TRUE(a) << a.error().Text();
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ(*a, c.link);
      EXPECT_EQ(*s, c.link);
      // The engine's own reader accepts what was built. The fixture's key
      // is there to show the escaping and is not of a real key's form, which
      // is all the reader may hold against it.
      auto parsed = vpn::singbox::parseVLESS(*a);
      if (!parsed) {
        EXPECT_EQ(parsed.error().Text(), "invalid REALITY public key");
      }
      continue;
    }
    // Refused are an id without hyphens or with a tail, a protocol other than vless, port 0, a
    // blank server, and reality lacking pbk or both sni and server name.
    ASSERT_FALSE(a);
    ASSERT_FALSE(s);
    EXPECT_EQ(a.error().Text(), c.activationErr);
    EXPECT_EQ(s.error().Text(), c.structuredErr);
  }

  EXPECT_EQ(buildVLESSURIFromActivationPayload(nullptr).error().Text(), "nil response");
  EXPECT_EQ(buildVLESSURIFromStructuredPayload(nullptr).error().Text(), "nil config response");
}

// The user part before '@' is percent-decoded (%41 gives A) and cut at ':'. An empty user part, no
// '@', or a bad escape such as %zz gives an empty id.
TEST(DeriveDeviceID, FromUserPart) {
  const struct {
    const char* link;
    const char* want;
  } cases[] = {
      {" vless://%41bc-1@h:443 ", "Abc-1"},
      {"vless://user:secret@h:443", "user"},
      {"vless://@h:443", ""},
      {"vless://h:443", ""},
      {"vless://bad%zz@h:443", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(deriveDeviceIDFromVLESS(c.link), c.want) << c.link;
}

// Matching goes by the error's identity through any depth of Wrap. A fresh Error with the same
// text therefore gets the general message.
TEST(MapActivationAPIError, ByIdentityThroughWrapping) {
  EXPECT_EQ(mapActivationAPIError(Wrap("a", Wrap("b", api::ErrConfigNotFound))),
            "Конфигурация не найдена. Проверьте ссылку.");
  // Same text, other identity: not the fixed error.
  EXPECT_EQ(mapActivationAPIError(Error("config not found")), "Не удалось проверить конфигурацию на сервере.");
}

}  // namespace
}  // namespace quarlo::core
