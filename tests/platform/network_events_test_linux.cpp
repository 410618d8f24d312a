#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/network_events.h"
#include "platform/network_events_test_util.h"
#include "platform/netns_test_util.h"
#include "platform/test_util.h"

namespace quarlo::platform::testing {
namespace {

using namespace std::chrono_literals;

NetworkWatchOptions WatchOptions(const TempFolder& tmp) {
  NetworkWatchOptions o;
  o.ignoredInterfacePrefixes = {"QuarloTun"};
  o.settle = 100ms;
  // No bus there: the watcher must carry on with network changes only.
  o.systemBusAddress = "unix:path=" + tmp.Join("no-bus");
  return o;
}

bool AnyMentions(const std::vector<OsEvent>& events, const std::string& text) {
  for (const OsEvent& ev : events) {
    if (ev.detail.find(text) != std::string::npos) return true;
  }
  return false;
}

class NetworkEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanMakeNetworkNamespace()) GTEST_SKIP() << "needs root to make a network namespace";
  }
};

// A link that comes up, an address and a default route that come and go, and
// a link that goes down each arrive; everything done to a link named like the
// engine's tunnel and to the engine's routing table stays silent.
TEST_F(NetworkEventsTest, ReportsChangesOfTheNetworkButNotOfTheEngine) {
  InFreshNetwork([] {
    TempFolder tmp;
    EventLog log;
    const NetworkWatchOptions opts = WatchOptions(tmp);
    auto w = StartNetworkEventWatcher(log.Sink(), opts);
    ASSERT_TRUE(w) << w.error().Text();

    // What the engine's TUN and auto_route do: a device with an address, a
    // default route in its own table and one in the main table through it.
    ASSERT_TRUE(Sh("ip link add QuarloTun5 type veth peer name QuarloTun6 && ip link set QuarloTun5 up && "
                   "ip link set QuarloTun6 up && ip addr add 172.19.0.1/30 dev QuarloTun5 && "
                   "ip -6 addr add fd19::1/64 dev QuarloTun5 nodad && "
                   "ip route add default dev QuarloTun5 table 2022 && "
                   "ip -6 route add default dev QuarloTun5 table 2022 && "
                   "ip route add 10.200.0.0/16 dev QuarloTun5 && ip route add default dev QuarloTun5 metric 50"));
    EXPECT_FALSE(HasUsableDefaultRoute(opts));

    // A real link after it: the kernel reports in order, so anything the
    // engine's changes caused shows up before or together with this.
    ASSERT_TRUE(Sh("ip link add qtA type veth peer name qtB && ip link set qtA up && ip link set qtB up"));
    int at = log.WaitFor(0, ChangeMentioning("link qtA up"));
    ASSERT_GT(at, 0);
    EXPECT_FALSE(AnyMentions(log.All(), "QuarloTun")) << log.All().front().detail;

    ASSERT_TRUE(Sh("ip addr add 10.77.0.1/24 dev qtA && ip route add default via 10.77.0.2 dev qtA"));
    at = log.WaitFor(at, ChangeMentioning("default route added (qtA)"));
    ASSERT_GT(at, 0);
    EXPECT_TRUE(AnyMentions(log.All(), "address added on qtA"));
    EXPECT_TRUE(HasUsableDefaultRoute(opts));

    // A lease renewed (the same address with new lifetimes) is no change.
    ASSERT_TRUE(Sh("ip addr change 10.77.0.1/24 dev qtA valid_lft 600 preferred_lft 300 && "
                   "ip route del default via 10.77.0.2 dev qtA"));
    int removed = log.WaitFor(at, ChangeMentioning("default route removed (qtA)"));
    ASSERT_GT(removed, 0);
    for (size_t i = at; i < static_cast<size_t>(removed); ++i) {
      EXPECT_EQ(log.All()[i].detail.find("address"), std::string::npos) << log.All()[i].detail;
    }
    at = removed;
    EXPECT_FALSE(HasUsableDefaultRoute(opts));

    ASSERT_TRUE(Sh("ip link set qtA down"));
    at = log.WaitFor(at, ChangeMentioning("link qtA down"));
    ASSERT_GT(at, 0);

    // The engine's device going away is still its own business, and so is
    // its routing table, whatever device a route there names.
    ASSERT_TRUE(Sh("ip route add 10.66.0.0/16 dev qtB table 2022 && ip link del QuarloTun5 && ip link set qtA up"));
    at = log.WaitFor(at, ChangeMentioning("link qtA up"));
    ASSERT_GT(at, 0);
    EXPECT_FALSE(AnyMentions(log.All(), "QuarloTun"));
    EXPECT_FALSE(AnyMentions(log.All(), "route added (qtB)"));
    for (const OsEvent& ev : log.All()) EXPECT_EQ(ev.kind, OsEventKind::NetworkChanged) << ev.detail;

    // Stopping must not hang on a read that nothing will end.
    EXPECT_TRUE(StopsWithin(*w)) << "the watcher did not stop";
  });
}

// A burst (a link up with its addresses and routes at once) is one event.
TEST_F(NetworkEventsTest, ABurstOfChangesIsOneEvent) {
  InFreshNetwork([] {
    TempFolder tmp;
    EventLog log;
    NetworkWatchOptions opts = WatchOptions(tmp);
    opts.settle = 2s;  // far longer than the commands below take
    auto w = StartNetworkEventWatcher(log.Sink(), opts);
    ASSERT_TRUE(w) << w.error().Text();
    ASSERT_TRUE(Sh("ip link add qtA type veth peer name qtB && ip addr add 10.78.0.1/24 dev qtA && "
                   "ip link set qtA up && ip link set qtB up && ip route add default via 10.78.0.2 dev qtA"));
    int at = log.WaitFor(0, ChangeMentioning("link qtA up"), 20s);
    ASSERT_GT(at, 0);
    std::vector<OsEvent> all = log.All();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_NE(all[0].detail.find("default route added (qtA)"), std::string::npos) << all[0].detail;
  });
}

// Which routes make a default route usable.
TEST_F(NetworkEventsTest, UsableDefaultRoute) {
  InFreshNetwork([] {
    TempFolder tmp;
    const NetworkWatchOptions opts = WatchOptions(tmp);
    EXPECT_FALSE(HasUsableDefaultRoute(opts));  // loopback only
    ASSERT_TRUE(Sh("ip link add qtA type veth peer name qtB && ip link set qtA up && ip link set qtB up && "
                   "ip addr add 10.79.0.1/24 dev qtA && ip -6 addr add fd79::1/64 dev qtA nodad && "
                   "ip link add QuarloTun2 type veth peer name QuarloTun3 && ip link set QuarloTun2 up && "
                   "ip link set QuarloTun3 up && ip link add qtC type veth peer name qtD && ip link set qtC up"));
    struct Case {
      const char* route;  // added, checked, then deleted
      bool usable;
    } cases[] = {
        {"default via 10.79.0.2 dev qtA", true},
        {"-6 default via fd79::2 dev qtA", true},
        {"default dev QuarloTun2", false},             // the engine's device
        {"default dev qtA table 2022", false},         // the engine's table
        {"unreachable default", false},                // not a way out
        {"default dev qtC", false},                    // a link without a carrier
    };
    for (const Case& c : cases) {
      std::string route = c.route;
      std::string family;
      if (route.starts_with("-6 ")) {
        family = "-6 ";
        route = route.substr(3);
      }
      ASSERT_TRUE(Sh("ip " + family + "route add " + route));
      EXPECT_EQ(HasUsableDefaultRoute(opts), c.usable) << c.route;
      ASSERT_TRUE(Sh("ip " + family + "route del " + route));
    }
  });
}

// ---- logind on a private bus ----

// A message bus of the test's own, where the test may own logind's name.
class PrivateBus {
 public:
  explicit PrivateBus(const TempFolder& tmp) {
    socket_ = tmp.Join("bus");
    std::string conf = tmp.Join("bus.conf");
    std::string text = "<busconfig><type>session</type><listen>unix:path=" + socket_ +
                       "</listen><policy context=\"default\"><allow send_destination=\"*\"/>"
                       "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>";
    EXPECT_FALSE(WriteFileAtomic(conf, text));
    ProcessOptions o;
    o.executable = "/usr/bin/dbus-daemon";
    o.args = {"--nofork", "--config-file=" + conf};
    o.endWithParent = true;
    auto p = Process::Start(std::move(o));
    EXPECT_TRUE(p) << (p ? "" : p.error().Text());
    if (p) daemon_ = std::move(*p);
  }
  ~PrivateBus() {
    if (daemon_) daemon_->Kill();
  }
  std::string Address() const { return "unix:path=" + socket_; }

  // A new client connection, retried until the daemon listens.
  GDBusConnection* Connect() {
    for (int i = 0; i < 500; ++i) {
      if (std::filesystem::exists(socket_)) {
        GError* err = nullptr;
        GDBusConnection* c = g_dbus_connection_new_for_address_sync(
            Address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        if (c) return c;
        g_error_free(err);
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the private bus did not come up";
    return nullptr;
  }

 private:
  std::string socket_;
  std::unique_ptr<Process> daemon_;
};

void EmitPrepareForSleep(GDBusConnection* c, bool sleeping) {
  GError* err = nullptr;
  EXPECT_TRUE(g_dbus_connection_emit_signal(c, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                            "PrepareForSleep", g_variant_new("(b)", sleeping), &err));
  if (err) g_error_free(err);
  g_dbus_connection_flush_sync(c, nullptr, nullptr);
}

void OwnName(GDBusConnection* c, const char* name) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 0u),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  ASSERT_TRUE(r) << (err ? err->message : "");
  guint32 answer = 0;
  g_variant_get(r, "(u)", &answer);
  g_variant_unref(r);
  EXPECT_EQ(answer, 1u);  // primary owner
}

TEST(NetworkEventsSleepTest, LogindSleepAndResumeArrive) {
  if (!std::filesystem::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  TempFolder tmp;
  PrivateBus bus(tmp);
  GDBusConnection* logind = bus.Connect();
  GDBusConnection* stranger = bus.Connect();
  ASSERT_TRUE(logind && stranger);
  OwnName(logind, "org.freedesktop.login1");

  EventLog log;
  NetworkWatchOptions opts;
  opts.systemBusAddress = bus.Address();
  auto w = StartNetworkEventWatcher(log.Sink(), opts);
  ASSERT_TRUE(w) << w.error().Text();

  // The watcher subscribes in the background: repeat until it listens.
  int at = -1;
  for (int i = 0; i < 100 && at < 0; ++i) {
    EmitPrepareForSleep(logind, true);
    at = log.WaitFor(0, EventOfKind(OsEventKind::Suspending), 100ms);
  }
  ASSERT_GT(at, 0) << "no Suspending event";

  size_t before = log.Size();
  EmitPrepareForSleep(logind, false);
  at = log.WaitFor(before, EventOfKind(OsEventKind::Resumed));
  ASSERT_GT(at, 0);

  // Only logind may say that the machine woke. The bus passes signals on in
  // the order it got them, so a stranger's signal, if taken, shows first.
  before = log.Size();
  EmitPrepareForSleep(stranger, false);
  EmitPrepareForSleep(logind, true);
  at = log.WaitFor(before, EventOfKind(OsEventKind::Suspending));
  ASSERT_GT(at, 0);
  std::vector<OsEvent> all = log.All();
  for (size_t i = before; i < all.size(); ++i) EXPECT_NE(all[i].kind, OsEventKind::Resumed);

  w->reset();
  g_object_unref(stranger);
  g_object_unref(logind);
}

}  // namespace
}  // namespace quarlo::platform::testing
