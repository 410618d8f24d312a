/*
 * Turns rtnetlink link, address and route messages and logind's PrepareForSleep D-Bus signal into
 * OsEvents, all handled on one GLib main-context thread. Start subscribes the netlink socket,
 * snapshots the links and addresses, and only then starts the thread. The thread attaches the
 * socket as a source and begins an asynchronous bus connection. Each netlink message passes
 * through Handle, which drops loopback and engine interfaces, re-announced addresses and routes
 * that do not count. What remains becomes a note, and the first note arms a settle timer whose
 * expiry delivers one NetworkChanged event. Sleep signals are delivered at once.
 * HasUsableDefaultRoute works alone from one-off dumps.
 */
#include "platform/network_events.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <optional>
#include <utility>
#include <vector>
#include <algorithm>
#include <chrono>
#include <functional>

#include "base/log.h"
#include "base/task_group.h"
#include "platform/internal.h"

namespace quarlo::platform {
namespace {

using internal::ChangeNotes;
using internal::IsEngineInterface;
using internal::SysErrorText;

// Only these groups are subscribed, so neighbour or rule changes never wake the watcher.
constexpr uint32_t kWatchedGroups =
    RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;

// Move-only owner of a descriptor; -1 means none. Declaring the move constructor deletes copying,
// so a descriptor is never closed twice.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // The self-move guard matters: without it reset() would close the descriptor and then take back
  // the -1.
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// With groups 0 the socket receives only answers to its own requests, which is how Dump uses it.
// `extraType` adds socket flags such as SOCK_NONBLOCK. When bind fails, the Fd destructor closes
// the socket.
Result<Fd> OpenRouteSocket(uint32_t groups, int extraType) {
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | extraType, NETLINK_ROUTE));
  if (fd.get() < 0) return Fail("netlink socket: " + SysErrorText(errno));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = groups;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return Fail("netlink bind: " + SysErrorText(errno));
  }
  return fd;
}

struct LinkInfo {
  std::string name;
  bool loopback = false;
  bool running = false;  // administratively up and with a carrier
};
using LinkTable = std::map<int, LinkInfo>;

// A message too short for ifinfomsg gives nullopt. `running` is false for any RTM_DELLINK, so
// deleting a running link reads as that link going down. The name is bounded by strnlen over the
// attribute payload, and it stays empty when the message carries no IFLA_IFNAME.
std::optional<std::pair<int, LinkInfo>> ParseLink(const nlmsghdr* h) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return std::nullopt;
  const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
  LinkInfo li;
  li.loopback = (ifi->ifi_flags & IFF_LOOPBACK) != 0;
  li.running = h->nlmsg_type == RTM_NEWLINK && (ifi->ifi_flags & IFF_UP) && (ifi->ifi_flags & IFF_RUNNING);
  int len = static_cast<int>(IFLA_PAYLOAD(h));
  for (const rtattr* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    if (a->rta_type == IFLA_IFNAME) {
      const char* p = static_cast<const char*>(RTA_DATA(a));
      li.name.assign(p, strnlen(p, RTA_PAYLOAD(a)));
    }
  }
  return std::make_pair(ifi->ifi_index, std::move(li));
}

struct RouteInfo {
  uint32_t table = 0;
  int oif = 0;
  bool isDefault = false;
  bool unicast = false;
  bool cloned = false;
  bool linkLocal = false;  // fe80::/64, which every IPv6 link gets
};

// rtm_table holds only 8 bits, so when an RTA_TABLE attribute is present it overrides that value.
// A destination prefix length of 0 marks a default route in either family. `oif` stays 0 when the
// message has no RTA_OIF attribute.
std::optional<RouteInfo> ParseRoute(const nlmsghdr* h) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return std::nullopt;
  const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
  RouteInfo r;
  r.table = rt->rtm_table;
  r.isDefault = rt->rtm_dst_len == 0;
  r.unicast = rt->rtm_type == RTN_UNICAST;
  r.cloned = (rt->rtm_flags & RTM_F_CLONED) != 0;
  int len = static_cast<int>(RTM_PAYLOAD(h));
  for (const rtattr* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
      std::memcpy(&r.table, RTA_DATA(a), sizeof(uint32_t));
    } else if (a->rta_type == RTA_DST && rt->rtm_family == AF_INET6 && RTA_PAYLOAD(a) >= 2) {
      const auto* b = static_cast<const unsigned char*>(RTA_DATA(a));
      r.linkLocal = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
    } else if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) {
      std::memcpy(&r.oif, RTA_DATA(a), sizeof(int));
    }
  }
  return r;
}

// Routes of the local table mirror addresses (reported on their own), and
// link-local ones come with every link; the engine's tables and cached
// clones are no change of the network either.
bool RouteCounts(const RouteInfo& r, const NetworkWatchOptions& opts) {
  // With the default options, a unicast route added to table 2022 is not counted, and neither is a
  // route in the local table.
  if (!r.unicast || r.cloned || r.linkLocal || r.table == RT_TABLE_LOCAL) return false;
  for (uint32_t t : opts.ignoredRouteTables) {
    if (r.table == t) return false;
  }
  return true;
}

// Asks the kernel for every object of one kind and hands each answer to `each`.
Error Dump(uint16_t type, const std::function<void(const nlmsghdr*)>& each) {
  // Each dump opens its own socket with no group subscriptions, so multicast notifications never
  // mix with the answers.
  auto fd = OpenRouteSocket(0, 0);
  if (!fd) return fd.error();
  // The kernel answers at once; the limit only guards against a stuck read.
  timeval tv{5, 0};
  ::setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // The zeroed body leaves the address family unspecified, so IPv4 and IPv6 objects are both
  // dumped. Any type other than link or address requests gets the size of an rtmsg body.
  struct {
    nlmsghdr h;
    union {
      ifinfomsg link;
      ifaddrmsg address;
      rtmsg route;
    } body;
  } req{};
  const size_t bodyLen = type == RTM_GETLINK  ? sizeof(ifinfomsg)
                         : type == RTM_GETADDR ? sizeof(ifaddrmsg)
                                               : sizeof(rtmsg);
  req.h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(bodyLen));
  req.h.nlmsg_type = type;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // Answers are matched on this sequence number; any other message on the socket is skipped.
  req.h.nlmsg_seq = 1;
  if (::send(fd->get(), &req, req.h.nlmsg_len, 0) < 0) return Error("netlink dump: " + SysErrorText(errno));

  // A dump can span several recv calls, and each call can carry several messages, so reading stops
  // only at NLMSG_DONE, an error, or a closed socket. After 5 s without data, recv fails and that
  // failure is returned as the error.
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::recv(fd->get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("netlink dump: " + SysErrorText(errno));
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != 1) continue;
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // nlmsgerr carries a negative errno, which is why it is negated here.
        return Error("netlink dump: " + SysErrorText(static_cast<unsigned long>(-e->error)));
      }
      each(h);
    }
    if (n == 0) return Error("netlink dump: connection closed");
  }
}

// Only RTM_NEWLINK answers are kept, keyed by interface index.
Result<LinkTable> DumpLinks() {
  LinkTable links;
  Error err = Dump(RTM_GETLINK, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    if (auto l = ParseLink(h)) links[l->first] = std::move(l->second);
  });
  if (err) return Fail(err);
  return links;
}

// One address on one interface. A DHCP renewal or a router advertisement
// announces an address again with new lifetimes: only a new one counts.
using AddressKey = std::string;
using AddressSet = std::set<AddressKey>;

std::optional<AddressKey> AddressKeyOf(const nlmsghdr* h) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return std::nullopt;
  const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
  std::string local, address;
  int len = static_cast<int>(IFA_PAYLOAD(h));
  for (const rtattr* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    std::string bytes(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a));
    if (a->rta_type == IFA_LOCAL) local = bytes;
    if (a->rta_type == IFA_ADDRESS) address = bytes;
  }
  // IFA_LOCAL is this side's address; IFA_ADDRESS is the peer's on a
  // point-to-point link, and the only one for IPv6.
  std::string key = std::to_string(ifa->ifa_index) + "/" + std::to_string(ifa->ifa_family) + "/" +
                    std::to_string(ifa->ifa_prefixlen) + "/";
  return key + (local.empty() ? address : local);
}

// Only RTM_NEWADDR answers go into the set.
Result<AddressSet> DumpAddresses() {
  AddressSet set;
  Error err = Dump(RTM_GETADDR, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR) return;
    if (auto k = AddressKeyOf(h)) set.insert(std::move(*k));
  });
  if (err) return Fail(err);
  return set;
}

// Fields are set by the constructor and by Start before the thread starts; after that, only the
// thread touches them. stop_ is the one field the destructor shares with the thread.
class LinuxWatcher final : public NetworkEventWatcher {
 public:
  LinuxWatcher(OsEventCallback cb, NetworkWatchOptions opts) : cb_(std::move(cb)), opts_(std::move(opts)) {}

  // stop_ is set before the wakeup so that the loop's check after the woken iteration sees it. The
  // context is unreferenced only after the join, because Run uses it until it returns. When Start
  // failed before creating the context, ctx_ is null and both steps are skipped.
  ~LinuxWatcher() override {
    stop_.store(true);
    if (ctx_) g_main_context_wakeup(ctx_);
    thread_.Wait();
    if (ctx_) g_main_context_unref(ctx_);
  }

  // Changes arriving between the subscription and the dumps may also appear in the dumps. Handle
  // compares each message with the stored tables, so such a repeat gives no note. Any failure
  // returns before the thread starts, and the Fd destructor then closes the socket.
  Error Start() {
    // Subscribed before the first look at the links, so nothing in between
    // goes unseen.
    auto nl = OpenRouteSocket(kWatchedGroups, SOCK_NONBLOCK);
    if (!nl) return nl.error();
    nl_ = std::move(*nl);
    // A burst while the thread is busy must not overflow the queue.
    int size = 1 << 20;
    // SO_RCVBUFFORCE needs privilege; the fallback is capped by the system limit and its result is
    // ignored. An overflow later shows up as ENOBUFS in ReadNetlink.
    if (::setsockopt(nl_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      ::setsockopt(nl_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    auto links = DumpLinks();
    if (!links) return links.error();
    links_ = std::move(*links);
    auto addresses = DumpAddresses();
    if (!addresses) return addresses.error();
    addresses_ = std::move(*addresses);

    ctx_ = g_main_context_new();
    thread_.Go([this] { Run(); });
    return {};
  }

 private:
  // Making ctx_ the thread default is what lets the asynchronous bus connection deliver its
  // callback on this thread. Teardown runs in a fixed order: first the settle timer, so no event
  // fires late, then the netlink source, then the pending connection is cancelled and its callback
  // awaited, then the bus is closed, and finally leftover work is drained.
  void Run() {
    g_main_context_push_thread_default(ctx_);
    GSource* nlSource = g_unix_fd_source_new(nl_.get(), G_IO_IN);
    g_source_set_callback(nlSource, G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer self) -> gboolean {
                            static_cast<LinuxWatcher*>(self)->ReadNetlink();
                            return G_SOURCE_CONTINUE;
                          }),
                          this, nullptr);
    g_source_attach(nlSource, ctx_);
    ConnectBus();

    while (!stop_.load()) g_main_context_iteration(ctx_, TRUE);

    // settle_ holds the reference taken when the timer was created; destroy detaches it and unref
    // drops that reference.
    if (settle_) {
      g_source_destroy(settle_);
      g_source_unref(settle_);
      settle_ = nullptr;
    }
    g_source_destroy(nlSource);
    g_source_unref(nlSource);
    // A connection still being made ends at once when cancelled; its
    // callback runs here, so nothing is left pointing at this object.
    if (cancel_) g_cancellable_cancel(cancel_);
    while (connecting_) g_main_context_iteration(ctx_, TRUE);
    if (bus_) {
      if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
      bus_ = nullptr;
    }
    if (cancel_) g_object_unref(cancel_);
    cancel_ = nullptr;
    // Let idle work queued by the connection finish before the context goes.
    while (g_main_context_pending(ctx_)) g_main_context_iteration(ctx_, FALSE);
    g_main_context_pop_thread_default(ctx_);
  }

  // Events produced during the teardown iterations after stop_ is set reach no callback.
  void Deliver(OsEvent ev) {
    if (stop_.load()) return;
    cb_(ev);
  }

  // ---- rtnetlink ----

  void ReadNetlink() {
    // Reads until nothing is left (EAGAIN) or another error ends the read, handling every message
    // in every datagram. After ENOBUFS the tables are dumped again so later comparisons use
    // current state, and one generic note still triggers a check. When a dump fails, the old table
    // stays.
    std::vector<char> buf(64 * 1024);
    for (;;) {
      sockaddr_nl from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(nl_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == ENOBUFS) {
          // Messages were dropped: the link table may be stale.
          if (auto links = DumpLinks()) links_ = std::move(*links);
          if (auto addresses = DumpAddresses()) addresses_ = std::move(*addresses);
          NoteChange("some changes were missed");
          continue;
        }
        return;  // EAGAIN: drained
      }
      // Port id 0 is the kernel; messages from user processes sent to the group are ignored.
      if (from.nl_pid != 0) continue;  // only the kernel speaks here
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        Handle(h);
      }
    }
  }

  // Tries the cached name first, then the kernel's name for the index, then "#index": an index 7
  // that is unknown and already gone gives "#7".
  std::string NameOf(int index) {
    auto it = links_.find(index);
    if (it != links_.end() && !it->second.name.empty()) return it->second.name;
    char name[IF_NAMESIZE + 1] = {};
    if (::if_indextoname(static_cast<unsigned>(index), name)) return name;
    return "#" + std::to_string(index);
  }

  // Loopback is known only for indexes in the table; an unknown index is judged by its name prefix
  // alone.
  bool IgnoredLink(int index, const std::string& name) {
    auto it = links_.find(index);
    if (it != links_.end() && it->second.loopback) return true;
    return IsEngineInterface(name, opts_, false);
  }

  void Handle(const nlmsghdr* h) {
    switch (h->nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK: {
        auto parsed = ParseLink(h);
        if (!parsed) return;
        auto& [index, li] = *parsed;
        // An unknown index counts as not running before, so a new link that arrives running gives
        // "link X up" and one that arrives down gives nothing. The table is updated before the
        // filters, so loopback and engine links are still tracked for IgnoredLink.
        bool wasRunning = false;
        if (auto it = links_.find(index); it != links_.end()) {
          wasRunning = it->second.running;
          if (li.name.empty()) li.name = it->second.name;
        }
        if (h->nlmsg_type == RTM_DELLINK) {
          links_.erase(index);
        } else {
          links_[index] = li;
        }
        if (li.loopback || IsEngineInterface(li.name, opts_, false)) return;
        if (li.running != wasRunning) NoteChange("link " + li.name + (li.running ? " up" : " down"));
        return;
      }
      case RTM_NEWADDR:
      case RTM_DELADDR: {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
        const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
        // Link-local and host addresses carry no route out.
        if (ifa->ifa_scope >= RT_SCOPE_LINK) return;
        int index = static_cast<int>(ifa->ifa_index);
        std::string name = NameOf(index);
        if (IgnoredLink(index, name)) return;
        auto key = AddressKeyOf(h);
        if (!key) return;
        // A removal is noted even when its key was not in the set.
        if (h->nlmsg_type == RTM_NEWADDR) {
          if (!addresses_.insert(*key).second) return;  // known: new lifetimes only
        } else {
          addresses_.erase(*key);
        }
        NoteChange(std::string(h->nlmsg_type == RTM_NEWADDR ? "address added on " : "address removed from ") + name);
        return;
      }
      case RTM_NEWROUTE:
      case RTM_DELROUTE: {
        auto r = ParseRoute(h);
        // A route with no output interface skips the interface filter, and its note has no name
        // suffix. Otherwise the note reads like "default route added (eth0)".
        if (!r || !RouteCounts(*r, opts_)) return;
        std::string on;
        if (r->oif) {
          on = NameOf(r->oif);
          if (IgnoredLink(r->oif, on)) return;
          on = " (" + on + ")";
        }
        NoteChange(std::string(r->isDefault ? "default route" : "route") +
                   (h->nlmsg_type == RTM_NEWROUTE ? " added" : " removed") + on);
        return;
      }
      default:
        return;
    }
  }

  // The window counts from the first note of a burst, not the last. With a settle of 1 s, notes at
  // 0, 300 and 900 ms arrive together as one event at 1000 ms, while a note at 1100 ms arms a new
  // timer. A negative settle becomes 0 ms.
  void NoteChange(std::string note) {
    notes_.Add(std::move(note));
    if (settle_) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.settle).count();
    settle_ = g_timeout_source_new(static_cast<guint>(std::max<int64_t>(ms, 0)));
    g_source_set_callback(settle_, G_SOURCE_FUNC(+[](gpointer self) -> gboolean {
                            static_cast<LinuxWatcher*>(self)->Settled();
                            return G_SOURCE_REMOVE;
                          }),
                          this, nullptr);
    g_source_attach(settle_, ctx_);
  }

  // Clearing settle_ lets the next note arm a fresh timer. Returning G_SOURCE_REMOVE drops GLib's
  // reference, and this unref drops the one kept since creation.
  void Settled() {
    g_source_unref(std::exchange(settle_, nullptr));
    Deliver({OsEventKind::NetworkChanged, notes_.Take()});
  }

  // ---- logind ----

  void ConnectBus() {
    std::string address = opts_.systemBusAddress;
    if (address.empty()) {
      GError* err = nullptr;
      gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
      if (!a) {
        LogNoBus(err ? err->message : "no address");
        if (err) g_error_free(err);
        return;
      }
      address = a;
      g_free(a);
    }
    cancel_ = g_cancellable_new();
    connecting_ = true;
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel_,
        +[](GObject*, GAsyncResult* res, gpointer self) { static_cast<LinuxWatcher*>(self)->BusConnected(res); },
        this);
  }

  // A failure caused by the teardown's cancel is not logged. The message-bus flag makes the
  // connection register with the bus, which delivering the subscribed signal requires.
  void BusConnected(GAsyncResult* res) {
    connecting_ = false;
    GError* err = nullptr;
    bus_ = g_dbus_connection_new_for_address_finish(res, &err);
    if (!bus_) {
      if (!g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) LogNoBus(err ? err->message : "");
      if (err) g_error_free(err);
      return;
    }
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
            gpointer self) { static_cast<LinuxWatcher*>(self)->PrepareForSleep(params); },
        this, nullptr);
  }

  // The argument is true before sleep and false after resume. Any other signature is ignored.
  // Neither event waits for the settle timer.
  void PrepareForSleep(GVariant* params) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
    gboolean sleeping = FALSE;
    g_variant_get(params, "(b)", &sleeping);
    if (sleeping) {
      Deliver({OsEventKind::Suspending, "going to sleep"});
    } else {
      Deliver({OsEventKind::Resumed, "resumed from sleep"});
    }
  }

  static void LogNoBus(std::string_view why) {
    Log("os events: no system bus, so sleep and resume are not seen; network changes still are (" +
        std::string(why) + ")");
  }

  const OsEventCallback cb_;
  const NetworkWatchOptions opts_;
  std::atomic<bool> stop_{false};
  Fd nl_;
  GMainContext* ctx_ = nullptr;

  // Touched only by the watcher's thread once it runs.
  LinkTable links_;
  AddressSet addresses_;
  ChangeNotes notes_;
  GSource* settle_ = nullptr;
  GCancellable* cancel_ = nullptr;
  bool connecting_ = false;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;

  // The destructor joins the thread in its own body, before any member is destroyed.
  TaskGroup thread_;
};

}  // namespace

// When Start fails, the watcher is destroyed here and its destructor finds no context.
Result<std::unique_ptr<NetworkEventWatcher>> StartNetworkEventWatcher(OsEventCallback onEvent,
                                                                      NetworkWatchOptions opts) {
  auto w = std::make_unique<LinuxWatcher>(std::move(onEvent), std::move(opts));
  if (Error err = w->Start()) return Fail(Wrap("watch network", err));
  return std::unique_ptr<NetworkEventWatcher>(std::move(w));
}

// Fails closed: an error reading links or routes is logged and gives false. A default route with
// an output interface counts only when that link is known, running, not loopback and not the
// engine's. A default route without an output interface counts without any link check.
bool HasUsableDefaultRoute(const NetworkWatchOptions& opts) {
  auto links = DumpLinks();
  if (!links) {
    Log("os events: cannot read links: " + links.error().Text());
    return false;
  }
  bool found = false;
  Error err = Dump(RTM_GETROUTE, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    auto r = ParseRoute(h);
    if (!r || !r->isDefault || !RouteCounts(*r, opts)) return;
    if (r->oif) {
      auto it = links->find(r->oif);
      if (it == links->end() || !it->second.running || it->second.loopback) return;
      if (IsEngineInterface(it->second.name, opts, false)) return;
    }
    found = true;
  });
  if (err) {
    Log("os events: cannot read routes: " + err.Text());
    return false;
  }
  return found;
}

}  // namespace quarlo::platform
