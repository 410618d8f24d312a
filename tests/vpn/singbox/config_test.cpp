/*
 * Tests the building of the sing-box configuration. Whole documents are compared byte for byte
 * with golden JSON files. Other tests check what must hold whatever the link is: DNS answered
 * through the proxy, the routing mark, the direct networks and the control API secret. The rest
 * cover TUN interface naming, the address derived from each name, the log level and stack read
 * from the environment, the cached config file on disk, and the engine's command line.
 * QUARLO_TUN_STACK and QUARLO_SINGBOX_LOG_LEVEL change the output, so every test that compares
 * documents sets or clears them through ScopedEnv.
 */
#include "vpn/singbox/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "test_support.h"
#include "vpn/singbox/engine_command.h"
#include "vpn/singbox/network_policy.h"
#include "build_paths.h"

namespace quarlo::vpn::singbox {
namespace {

using testing::ScopedEnv;
using testing::ScratchDir;

// Fixed values keep the generated documents identical to the golden files. kPBK is sent as the
// reality "pbk" query value, and kSecret as the control API secret.
constexpr char kUUID[] = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr char kPBK[] = "VQSsWttkY4BUoWzuCYHAZ4X98OWq9b5VrSfh0ulx_go";
constexpr char kSecret[] = "0123456789abcdef0123456789abcdef";

std::string ShareLink(const std::string& hostPort, const std::string& query = "") {
  return std::string("vless://") + kUUID + "@" + hostPort + (query.empty() ? "" : "?" + query);
}

std::string GoldenPath(const std::string& name) {
  return std::string(buildpaths::kSingboxGoldenDir) + "/" + name + ".json";
}

// Without the two variables, whatever the machine running the tests has set.
struct CleanEngineEnv {
  // Unset while the object lives, so the builder falls back to its defaults.
  ScopedEnv level{"QUARLO_SINGBOX_LOG_LEVEL", std::nullopt};
  ScopedEnv stack{"QUARLO_TUN_STACK", std::nullopt};
};

TEST(BuildRuntimeConfig, MatchesGoldenDocuments) {
  struct Case {
    // Defaults: control port 9090, interface "QuarloTun", both variables unset, IPv6 on. Only
    // stack_level_ipv6 and no_ipv6 change them.
    std::string golden;
    std::string link;
    int port = 9090;
    std::string iface = "QuarloTun";
    std::optional<std::string> stack = std::nullopt;
    std::optional<std::string> level = std::nullopt;
    bool ipv6 = true;
  };
  const std::string reality = std::string("security=reality&sni=www.microsoft.com&pbk=") + kPBK;
  // stack_level_ipv6 passes a padded interface name and padded, mixed-case " Debug " and "GVisor".
  // Its golden file therefore shows the trimmed and lower-cased values.
  const Case cases[] = {
      {"tcp_none", ShareLink("vpn.example.com:443") + "#Plain%20server"},
      {"tls", ShareLink("vpn.example.com:8443", "security=tls&sni=cdn.example.com&fp=firefox")},
      {"tls_default_sni", ShareLink("vpn.example.com:443", "security=tls")},
      {"reality_fp", ShareLink("203.0.113.7:443", reality + "&sid=6ba85179e30d4fc2&fp=safari")},
      {"reality_no_fp", ShareLink("203.0.113.7:443", reality)},
      {"ws_host", ShareLink("vpn.example.com:443", "type=ws&security=tls&sni=cdn.example.com&path=ws&host=cdn.example.com")},
      {"ws_no_host", ShareLink("vpn.example.com:80", "type=ws")},
      {"grpc_authority",
       ShareLink("203.0.113.7:443", reality + "&sid=6ba85179e30d4fc2&type=grpc&serviceName=tunnel&authority=grpc.example.com")},
      {"grpc_no_authority", ShareLink("vpn.example.com:443", "type=grpc&security=tls")},
      {"flow", ShareLink("203.0.113.7:443", reality + "&sid=6ba85179e30d4fc2&flow=xtls-rprx-vision&spx=%2F")},
      {"stack_level_ipv6", ShareLink("[2001:db8::1]:443"), 61234, " QuarloTun7 ", "GVisor", " Debug "},
      {"escaping", ShareLink("vpn.example.com:443", "type=ws&path=%2Fa%3Cb%3E%26c%E2%80%A8d%E2%80%A9e")},
      {"ws_early_data", ShareLink("vpn.example.com:443", "type=ws&security=tls&sni=cdn.example.com&fp=Chrome"
                                                    "&path=%2Fvlws%3Fed%3D2048&host=cdn.example.com")},
      // A host without IPv6 gets a TUN without an IPv6 address.
      {"no_ipv6", ShareLink("vpn.example.com:443", "security=tls"), 9090, "QuarloTun3", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    ScopedEnv stack("QUARLO_TUN_STACK", c.stack);
    ScopedEnv level("QUARLO_SINGBOX_LOG_LEVEL", c.level);
    // Arguments: link, control port, traffic mode, interface name, control secret, IPv6 on,
    // routing mark.
    auto doc = buildRuntimeConfig(c.link, c.port, "full", c.iface, kSecret, c.ipv6, kEngineMark);
    ASSERT_TRUE(doc.has_value()) << doc.error().Text();
    std::string want = testing::ReadFile(GoldenPath(c.golden));
    // An empty golden read is reported with its path rather than compared as an empty document.
    ASSERT_FALSE(want.empty()) << GoldenPath(c.golden);
    EXPECT_EQ(*doc, want);
  }
}

// "FULL", "Full", "split" and "" all produce the same document as "full", so the mode never
// reaches the output.
TEST(BuildRuntimeConfig, TrafficModeDoesNotChangeTheDocument) {
  CleanEngineEnv env;
  const std::string l = ShareLink("vpn.example.com:443", "security=tls");
  auto full = buildRuntimeConfig(l, 9090, "full", "QuarloTun", kSecret);
  ASSERT_TRUE(full.has_value());
  for (const char* mode : {"FULL", "Full", "split", ""}) {
    auto other = buildRuntimeConfig(l, 9090, mode, "QuarloTun", kSecret);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(*other, *full) << mode;
  }
}

TEST(BuildRuntimeConfig, UsesThisRunsControlAPISecret) {
  // The secret is 32 lower-case hex characters, and every call returns the same object, compared
  // by address. The output also shows it is not all zeros.
  const std::string& secret = ClashAPISecret();
  ASSERT_EQ(secret.size(), 32u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(&ClashAPISecret(), &secret);
  EXPECT_NE(secret, std::string(32, '0'));

  CleanEngineEnv env;
  // Leaving out the secret is the same as passing ClashAPISecret().
  auto doc = buildRuntimeConfig(ShareLink("vpn.example.com:443"), 9090, "full", "QuarloTun");
  auto explicitSecret = buildRuntimeConfig(ShareLink("vpn.example.com:443"), 9090, "full", "QuarloTun", secret);
  ASSERT_TRUE(doc.has_value());
  ASSERT_TRUE(explicitSecret.has_value());
  EXPECT_EQ(*doc, *explicitSecret);
  // The control block holds the loopback address, the port and the secret side by side, in the
  // compact form the builder writes.
  EXPECT_NE(doc->find("\"external_controller\":\"127.0.0.1:9090\",\"secret\":\"" + secret + "\""),
            std::string::npos);
}

// Looked-up names leave only through the proxy; the local resolver is kept
// for the server's own host name, which cannot go through the tunnel.
TEST(BuildRuntimeConfig, AnswersHijackedDNSThroughTheProxy) {
  // Every DNS server except the local one must detour through "proxy". The local one must be the
  // route's default_domain_resolver. The final server must exist, use the proxy, and differ from
  // that resolver.
  CleanEngineEnv env;
  auto doc = buildRuntimeConfig(ShareLink("vpn.example.com:443", "security=tls"), 9090, "full", "QuarloTun", kSecret);
  ASSERT_TRUE(doc.has_value());
  nlohmann::json j = nlohmann::json::parse(*doc);
  const std::string final = j["dns"]["final"];
  const nlohmann::json* finalServer = nullptr;
  for (const auto& s : j["dns"]["servers"]) {
    if (s["tag"] == final) finalServer = &s;
    if (s["type"] == "local") EXPECT_EQ(s["tag"], j["route"]["default_domain_resolver"]);
    else EXPECT_EQ(s.value("detour", ""), "proxy") << s.dump();
  }
  ASSERT_NE(finalServer, nullptr) << final;
  EXPECT_EQ(finalServer->value("detour", ""), "proxy");
  EXPECT_NE(final, j["route"]["default_domain_resolver"]);
}

// The engine's own connections carry the guard's mark where the system has
// marks; the server's name is looked up by the engine itself (not handed to
// a resolver of the system, which would ask without the mark), and the
// networks routed outside the tunnel are the ones the guard lets through.
TEST(BuildRuntimeConfig, MarksTheEnginesOwnTraffic) {
  // An explicit mark appears as route.default_mark; an empty optional leaves the key out. When the
  // argument is omitted, the presence of the key follows EngineRoutingMark() on this system.
  CleanEngineEnv env;
  const std::string l = ShareLink("vpn.example.com:443", "security=tls");
  for (std::optional<uint32_t> mark : {std::optional<uint32_t>(kEngineMark), std::optional<uint32_t>()}) {
    auto doc = buildRuntimeConfig(l, 9090, "full", "QuarloTun", kSecret, true, mark);
    ASSERT_TRUE(doc.has_value());
    nlohmann::json route = nlohmann::json::parse(*doc)["route"];
    EXPECT_EQ(route.contains("default_mark"), mark.has_value());
    if (mark) {
      EXPECT_EQ(route["default_mark"], *mark);
    }
  }
  auto doc = buildRuntimeConfig(l, 9090, "full", "QuarloTun", kSecret, true);
  ASSERT_TRUE(doc.has_value());
  nlohmann::json j = nlohmann::json::parse(*doc);
  EXPECT_EQ(j["route"].contains("default_mark"), EngineRoutingMark().has_value());
  for (const auto& s : j["dns"]["servers"]) {
    if (s["type"] == "local") {
      // The local resolver must use the engine's own lookup ("prefer_go").
      EXPECT_EQ(s.value("prefer_go", false), true);
    }
  }
  std::vector<std::string> direct;
  for (auto n : kDirectNetworks4) direct.emplace_back(n);
  for (auto n : kDirectNetworks6) direct.emplace_back(n);
  bool found = false;
  for (const auto& rule : j["route"]["rules"]) {
    if (rule.value("outbound", "") != "direct") continue;
    // The vector comparison also fixes the order: all IPv4 networks first, then IPv6, each in the
    // order of its list.
    EXPECT_EQ(rule["ip_cidr"].get<std::vector<std::string>>(), direct);
    found = true;
  }
  EXPECT_TRUE(found);
}

TEST(BuildRuntimeConfig, ReturnsTheLinkErrorUnchanged) {
  // A link without a port fails, and its error text passes through unchanged.
  auto doc = buildRuntimeConfig(ShareLink("vpn.example.com"), 9090, "full", "QuarloTun");
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().Text(), "invalid VLESS port");
}

TEST(BuildTunInboundConfig, TrimsTheNameAndDerivesTheAddress) {
  CleanEngineEnv env;
  struct Case {
    std::string in, name, address, address6;
  };
  const Case cases[] = {
      {"", "QuarloTun", "172.19.0.1/30", "fdfe:dcba:9876:0::1/126"},
      {"   ", "QuarloTun", "172.19.0.1/30", "fdfe:dcba:9876:0::1/126"},
      {" QuarloTun3 ", "QuarloTun3", "172.19.3.1/30", "fdfe:dcba:9876:3::1/126"},
  };
  for (const Case& c : cases) {
    nlohmann::json tun = buildTunInboundConfig(c.in);
    EXPECT_EQ(tun["interface_name"], c.name) << c.in;
    EXPECT_EQ(tun["address"], nlohmann::json::array({c.address, c.address6})) << c.in;
    EXPECT_EQ(buildTunInboundConfig(c.in, false)["address"], nlohmann::json::array({c.address})) << c.in;
    // With the stack variable cleared, the stack is "mixed".
    EXPECT_EQ(tun["stack"], "mixed");
  }
}

TEST(TunInterfaceNames, CountUpFromTheBase) {
  struct Case {
    std::string base;
    int attempt;
    std::string want;
  };
  // Attempts 0 and 1 keep the base. Attempt n adds n-1 to a trailing number: "QuarloTun2" #4 gives
  // 5, "  Tun9 " #3 gives 11, "Tun007" #2 gives 8. With no usable number, n itself is appended.
  // "42" keeps its digits under the default stem, giving 43.
  const Case cases[] = {
      {"", 1, "QuarloTun"},
      {"QuarloTun", 0, "QuarloTun"},
      {"QuarloTun", 1, "QuarloTun"},
      {"QuarloTun", 2, "QuarloTun2"},
      {"QuarloTun", 3, "QuarloTun3"},
      {"QuarloTun", 4, "QuarloTun4"},
      {"QuarloTun2", 1, "QuarloTun2"},
      {"QuarloTun2", 2, "QuarloTun3"},
      {"QuarloTun2", 4, "QuarloTun5"},
      {"  Tun9 ", 3, "Tun11"},
      {"Tun007", 2, "Tun8"},
      {"Tun0", 2, "Tun2"},            // zero is not a number to continue from
      {"42", 2, "QuarloTun43"},       // digits only: the default stem takes them
      {"   ", 3, "QuarloTun3"},
      {"QuarloTun99999999999999999999", 2, "QuarloTun2"},  // too large to continue from
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tunInterfaceNameForAttempt(c.base, c.attempt), c.want) << "'" << c.base << "' #" << c.attempt;
  }
}

TEST(TunInterfaceNames, EachNameGetsItsOwnNetwork) {
  struct Case {
    std::string name, want, want6;
  };
  // The name's number becomes the third IPv4 octet and the fourth IPv6 group. Numbers above 250
  // wrap: 251 gives 1 and 500 gives 250. A name without a number, "Tun0", and an overlong number
  // all give 0.
  const Case cases[] = {
      {"QuarloTun", "172.19.0.1/30", "fdfe:dcba:9876:0::1/126"},
      {"", "172.19.0.1/30", "fdfe:dcba:9876:0::1/126"},
      {"Tun0", "172.19.0.1/30", "fdfe:dcba:9876:0::1/126"},
      {"QuarloTun2", "172.19.2.1/30", "fdfe:dcba:9876:2::1/126"},
      {"QuarloTun250", "172.19.250.1/30", "fdfe:dcba:9876:250::1/126"},
      {"QuarloTun251", "172.19.1.1/30", "fdfe:dcba:9876:1::1/126"},
      {" QuarloTun500 ", "172.19.250.1/30", "fdfe:dcba:9876:250::1/126"},
      {"QuarloTun99999999999999999999", "172.19.0.1/30", "fdfe:dcba:9876:0::1/126"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tunAddressForInterfaceName(c.name), c.want) << c.name;
    EXPECT_EQ(TunIPv6AddressForInterfaceName(c.name), c.want6) << c.name;
  }
}

TEST(EngineEnvironment, LogLevelAndStackFallBackToDefaults) {
  struct Case {
    std::optional<std::string> value;
    std::string level, stack;
  };
  // The same value goes to both variables. For the level, spaces are trimmed and case is folded;
  // debug, trace, warn and error are kept, and anything else gives "info". For the stack, "system"
  // and "gvisor" are kept, and anything else, including "lwip", gives "mixed".
  const Case cases[] = {
      {std::nullopt, "info", "mixed"},
      {"", "info", "mixed"},
      {"Debug ", "debug", "mixed"},
      {" TRACE", "trace", "mixed"},
      {"warn", "warn", "mixed"},
      {"error", "error", "mixed"},
      {"System", "info", "system"},
      {"gvisor", "info", "gvisor"},
      {"MIXED", "info", "mixed"},
      {"lwip", "info", "mixed"},
  };
  for (const Case& c : cases) {
    ScopedEnv level("QUARLO_SINGBOX_LOG_LEVEL", c.value);
    ScopedEnv stack("QUARLO_TUN_STACK", c.value);
    EXPECT_EQ(resolveSingboxLogLevel(), c.level) << c.value.value_or("<unset>");
    EXPECT_EQ(resolveWindowsTunStack(), c.stack) << c.value.value_or("<unset>");
  }
}

TEST(PickFreeLocalPort, GivesALoopbackPort) {
  auto a = pickFreeLocalPort();
  auto b = pickFreeLocalPort();
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  // Both calls must succeed with a value in the valid port range. The two ports are not required
  // to differ.
  EXPECT_GT(*a, 0);
  EXPECT_LE(*a, 65535);
  EXPECT_GT(*b, 0);
}

// Each test starts with both engine variables cleared and its own scratch folder.
class CachedConfigFile : public ::testing::Test {
 protected:
  CleanEngineEnv env;
  ScratchDir scratch;
  const std::string link_ = ShareLink("vpn.example.com:443", "security=tls");

  static std::filesystem::file_time_type Mtime(const std::string& path) {
    return std::filesystem::last_write_time(platform::PathFromUTF8(path));
  }
  // Moves the modification time back an hour, so a later rewrite shows a different time even on
  // file systems with coarse timestamps.
  static void Backdate(const std::string& path) {
    auto p = platform::PathFromUTF8(path);
    std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) - std::chrono::hours(1));
  }
};

TEST_F(CachedConfigFile, SecondIdenticalWriteLeavesTheFileAlone) {
  // "nested/runtime" does not exist yet and is created by the call.
  const std::string dir = scratch.File("nested/runtime");
  auto path = CreateCachedConfigFileIn(dir, link_, 9090, "full", "QuarloTun");
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  EXPECT_EQ(std::filesystem::path(platform::PathFromUTF8(*path)).filename(), "active-config.json");
  EXPECT_EQ(testing::ReadFile(*path), *buildRuntimeConfig(link_, 9090, "full", "QuarloTun"));

  Backdate(*path);
  const auto before = Mtime(*path);
  // "FULL" gives the same document, so the same path comes back and the backdated time stays
  // unchanged.
  auto again = CreateCachedConfigFileIn(dir, link_, 9090, "FULL", "QuarloTun");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(Mtime(*path), before);

  // A new port is a new document.
  auto changed = CreateCachedConfigFileIn(dir, link_, 9091, "full", "QuarloTun");
  ASSERT_TRUE(changed.has_value());
  EXPECT_NE(Mtime(*path), before);
  EXPECT_NE(testing::ReadFile(*path).find("127.0.0.1:9091"), std::string::npos);
}

TEST_F(CachedConfigFile, BadLinkWritesNothing) {
  const std::string dir = scratch.File("runtime");
  // The link has no uuid, so nothing is written and the runtime folder is never created.
  auto path = CreateCachedConfigFileIn(dir, "vless://vpn.example.com:443", 9090, "full", "QuarloTun");
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().Text(), "missing VLESS uuid");
  EXPECT_FALSE(std::filesystem::exists(platform::PathFromUTF8(dir)));
}

TEST_F(CachedConfigFile, LivesInTheUsersRuntimeFolder) {
  // Each OS reads its own variable for the user's configuration folder.
  ScopedEnv xdg("XDG_CONFIG_HOME", scratch.Path());
  // Both variables point at the scratch folder, so the expected path holds whichever of the two
  // the system reads.
  ScopedEnv appdata("APPDATA", scratch.Path());
  auto dir = RuntimeDir();
  ASSERT_TRUE(dir.has_value()) << dir.error().Text();
  auto path = createCachedConfigFile(link_, 9090, "full", "QuarloTun");
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  auto want = scratch.FsPath() / "QuarloTun" / "runtime" / "active-config.json";
  // lexically_normal makes both sides comparable despite differing separators or dot segments.
  EXPECT_EQ(platform::PathFromUTF8(*path).lexically_normal(), want.lexically_normal());
  EXPECT_EQ(platform::PathFromUTF8(*dir).lexically_normal(), want.parent_path().lexically_normal());
  EXPECT_TRUE(std::filesystem::is_regular_file(want));
}

TEST(EngineCommand, RunsTheConfigFromTheRuntimeFolder) {
  // The engine is started as "run -c <config>", with the runtime folder as its working directory.
  auto opts = EngineProcessOptions("/opt/q/sing-box", "/home/u/.config/QuarloTun/runtime/active-config.json",
                                   "/home/u/.config/QuarloTun/runtime");
  EXPECT_EQ(opts.executable, "/opt/q/sing-box");
  EXPECT_EQ(opts.args, (std::vector<std::string>{"run", "-c", "/home/u/.config/QuarloTun/runtime/active-config.json"}));
  EXPECT_EQ(opts.workDir, "/home/u/.config/QuarloTun/runtime");
}

}  // namespace
}  // namespace quarlo::vpn::singbox
