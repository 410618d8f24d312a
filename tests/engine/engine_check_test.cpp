// The real engine reads every configuration we write: each link variant, in
// each stack and log level, passes "sing-box check". The Windows build runs
// the same against sing-box.exe under Wine, on documents written by the
// Windows build of the writer.
#include <filesystem>
#include <optional>
#include <string>

#include "real_engine.h"
#include "vpn/singbox/config.h"
#include "vpn/singbox/network_policy.h"
#include "vpn/singbox/test_support.h"
#include "build_paths.h"

namespace quarlo::engine_testing {
namespace {

using vpn::singbox::testing::ReadFile;
using vpn::singbox::testing::ScopedEnv;
using vpn::singbox::testing::ScratchDir;
using vpn::singbox::testing::WriteFile;

constexpr char kUUID[] = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr char kPBK[] = "VQSsWttkY4BUoWzuCYHAZ4X98OWq9b5VrSfh0ulx_go";

std::string Link(const std::string& hostPort, const std::string& query = "") {
  return std::string("vless://") + kUUID + "@" + hostPort + (query.empty() ? "" : "?" + query);
}

class EngineCheck : public RealEngineTest {
 protected:
  CommandResult Check(const std::string& configPath) {
    return RunCommand(engine, {"check", "-c", configPath}, 60s);
  }
};

TEST_F(EngineCheck, AcceptsEveryDocumentWeWrite) {
  struct Case {
    std::string name;
    std::string link;
    std::optional<std::string> stack = std::nullopt;
    std::optional<std::string> level = std::nullopt;
    std::string iface = "QuarloTun";
    int port = 9090;
  };
  const std::string reality = std::string("security=reality&sni=www.microsoft.com&pbk=") + kPBK;
  const Case cases[] = {
      {"tcp_none", Link("vpn.example.com:443") + "#Plain%20server"},
      {"tls", Link("vpn.example.com:8443", "security=tls&sni=cdn.example.com&fp=firefox")},
      {"tls_default_sni", Link("vpn.example.com:443", "security=tls")},
      {"reality_fp", Link("203.0.113.7:443", reality + "&sid=6ba85179e30d4fc2&fp=safari")},
      {"reality_no_fp", Link("203.0.113.7:443", reality)},
      {"reality_empty_sid", Link("203.0.113.7:443", reality + "&sid=")},
      {"ws_host", Link("vpn.example.com:443",
                       "type=ws&security=tls&sni=cdn.example.com&path=ws&host=cdn.example.com")},
      {"ws_no_host", Link("vpn.example.com:80", "type=ws")},
      {"grpc_authority", Link("203.0.113.7:443", reality + "&sid=6ba85179e30d4fc2&type=grpc&serviceName=tunnel"
                                                           "&authority=grpc.example.com")},
      {"grpc_no_authority", Link("vpn.example.com:443", "type=grpc&security=tls")},
      {"flow", Link("203.0.113.7:443", reality + "&sid=6ba85179e30d4fc2&flow=xtls-rprx-vision")},
      {"ipv6_gvisor_debug", Link("[2001:db8::1]:443"), "gvisor", "debug", "QuarloTun7", 61234},
      {"system_trace", Link("vpn.example.com:443", "security=tls"), "system", "trace", "QuarloTun251"},
      {"mixed_warn", Link("vpn.example.com:443", "security=tls"), "Mixed", "warn", "QuarloTun2"},
      {"error_level", Link("vpn.example.com:443"), std::nullopt, "error"},
      {"escaping", Link("vpn.example.com:443", "type=ws&path=%2Fa%3Cb%3E%26c%E2%80%A8d%E2%80%A9e")},
      // Forms as panels export them.
      {"ws_early_data", Link("vpn.example.com:443", "type=ws&security=tls&sni=cdn.example.com&fp=Chrome"
                                                    "&path=%2Fvlws%3Fed%3D2048&host=cdn.example.com&alpn=http%2F1.1")},
      {"ws_escaped_path", Link("vpn.example.com:443", "type=ws&path=%2Fa%2520b%3Fx%3D1")},
      {"panel_reality", Link("203.0.113.7:443", reality + "&sid=6b&fp=Firefox&type=raw&headerType=none"
                                                          "&flow=xtls-rprx-vision-udp443&encryption=none&spx=%2F")},
      {"panel_grpc", Link("[2001:db8::7]:443", reality + "&sid=&fp=ios&type=grpc&serviceName=svc&mode=multi"
                                                         "&authority=a.example")},
      {"fingerprints", Link("vpn.example.com:443", "security=tls&fp=RANDOMIZED")},
  };
  ScratchDir scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv stack("QUARLO_TUN_STACK", c.stack);
    ScopedEnv level("QUARLO_SINGBOX_LOG_LEVEL", c.level);
    auto path = vpn::singbox::CreateCachedConfigFileIn(scratch.File(c.name), c.link, c.port, "full", c.iface);
    ASSERT_TRUE(path.has_value()) << path.error().Text();
    CommandResult r = Check(*path);
    EXPECT_FALSE(r.err) << r.err.Text() << "\n" << r.output << "\n" << ReadFile(*path);
  }
}

// The golden documents are the writer's output byte for byte (its own tests
// see to that); they must stay documents the engine takes. They carry the
// engine's firewall mark, which the writer leaves out where the engine has
// no marks (Windows, where it refuses the key): there they are checked as
// the writer writes them, without it.
TEST_F(EngineCheck, AcceptsTheGoldenDocuments) {
  const std::string dir = NativePath(buildpaths::kSingboxGoldenDir);
  const std::string mark = ",\"default_mark\":" + std::to_string(vpn::singbox::kEngineMark);
  ScratchDir scratch;
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(platform::PathFromUTF8(dir))) {
    if (entry.path().extension() != ".json") continue;
    std::string path = platform::PathToUTF8(entry.path());
    SCOPED_TRACE(path);
    if (!vpn::singbox::EngineRoutingMark()) {
      std::string doc = ReadFile(path);
      size_t at = doc.find(mark);
      ASSERT_NE(at, std::string::npos);
      doc.erase(at, mark.size());
      path = scratch.File("unmarked-" + platform::PathToUTF8(entry.path().filename()));
      WriteFile(path, doc);
    }
    CommandResult r = Check(path);
    EXPECT_FALSE(r.err) << r.err.Text() << "\n" << r.output;
    ++checked;
  }
  EXPECT_GT(checked, 0) << "no golden documents in " << dir;
}

// What the link parser refuses, the engine refuses too: each value here
// written into an otherwise good document fails the check, so refusing it
// at activation only moves the error to where the user can act on it.
TEST_F(EngineCheck, RefusesTheValuesTheLinkParserRefuses) {
  struct Case {
    std::string name, from, to;
  };
  const Case cases[] = {
      {"port above 65535", "\"server_port\":443,\"tag\":\"proxy\"", "\"server_port\":65536,\"tag\":\"proxy\""},
      {"unknown flow", "\"flow\":\"xtls-rprx-vision\"", "\"flow\":\"xtls-rprx-vision-udp443\""},
      {"fingerprint in capitals", "\"fingerprint\":\"chrome\"", "\"fingerprint\":\"Chrome\""},
      {"unknown fingerprint", "\"fingerprint\":\"chrome\"", "\"fingerprint\":\"randomizednoalpn\""},
      {"short public key", std::string("\"public_key\":\"") + kPBK, std::string("\"public_key\":\"") + (kPBK + 1)},
      {"padded public key", std::string(kPBK) + "\"", std::string(kPBK) + "=\""},
      {"odd short id", "\"short_id\":\"6ba85179e30d4fc2\"", "\"short_id\":\"6ba85179e30d4fc\""},
      {"long short id", "\"short_id\":\"6ba85179e30d4fc2\"", "\"short_id\":\"6ba85179e30d4fc2aa\""},
      {"non-hex short id", "\"short_id\":\"6ba85179e30d4fc2\"", "\"short_id\":\"zz\""},
  };
  ScratchDir scratch;
  const std::string golden = ReadFile(NativePath(std::string(buildpaths::kSingboxGoldenDir) + "/flow.json"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string doc = golden;
    size_t at = doc.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    doc.replace(at, c.from.size(), c.to);
    std::string path = scratch.File("refused.json");
    WriteFile(path, doc);
    CommandResult r = Check(path);
    EXPECT_TRUE(r.err) << r.output;
  }
  // A WebSocket path whose "%" opens no escape.
  std::string ws = ReadFile(NativePath(std::string(buildpaths::kSingboxGoldenDir) + "/ws_host.json"));
  size_t at = ws.find("\"path\":\"/ws\"");
  ASSERT_NE(at, std::string::npos);
  ws.replace(at, 11, "\"path\":\"/w%s\"");
  std::string path = scratch.File("ws.json");
  WriteFile(path, ws);
  EXPECT_TRUE(Check(path).err);
}

// The check is strict about keys, so passing it means something. This is
// also why the writer leaves a gRPC link's authority out.
TEST_F(EngineCheck, RefusesAKeyOutsideItsSchema) {
  ScratchDir scratch;
  std::string doc = ReadFile(NativePath(std::string(buildpaths::kSingboxGoldenDir) + "/grpc_authority.json"));
  const std::string transport = "\"transport\":{";
  size_t at = doc.find(transport);
  ASSERT_NE(at, std::string::npos);
  doc.insert(at + transport.size(), "\"authority\":\"grpc.example.com\",");
  std::string path = scratch.File("authority.json");
  WriteFile(path, doc);
  CommandResult r = Check(path);
  EXPECT_TRUE(r.err);
  EXPECT_NE(r.output.find("unknown field \"authority\""), std::string::npos) << r.output;
}

}  // namespace
}  // namespace quarlo::engine_testing
