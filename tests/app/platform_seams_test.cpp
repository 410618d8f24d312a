// The two OS seams the start-up relies on: the single-instance claim and the
// reading of the engine's file capabilities.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "app_test_util.h"
#include "base/task_group.h"
#include "platform/elevation.h"
#include "platform/single_instance.h"

namespace quarlo::app {
namespace {

// Mixes the clock count with a per-process serial, so no two claims in a run share an ID, nor do
// two runs.
std::string UniqueID() {
  static std::atomic<int> serial{0};
  return "com.quarlotun.test." +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007) + "." +
         std::to_string(serial++);
}

// A first claim yields a non-null handle; a second yields null after waking the first copy's
// callback, and its own callback never runs.
TEST(SingleInstanceTest, SecondClaimNotifiesTheFirstAndStepsBack) {
  testing::TempFolder dir;
  platform::SingleInstanceOptions opts{UniqueID(), dir.Path()};
  std::atomic<int> launches{0};
  Signal notified;
  auto first = platform::SingleInstance::Claim(opts, [&] {
    ++launches;
    notified.Fire();
  });
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_NE(*first, nullptr);

  bool secondCalled = false;
  auto second = platform::SingleInstance::Claim(opts, [&] { secondCalled = true; });
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(*second, nullptr);
  EXPECT_TRUE(notified.WaitFor(10s));
  EXPECT_EQ(launches.load(), 1);
  EXPECT_FALSE(secondCalled);

  // Once the first copy is gone, the next one runs.
  first->reset();
  auto third = platform::SingleInstance::Claim(opts, [] {});
  ASSERT_TRUE(third.has_value()) << third.error().Text();
  EXPECT_NE(*third, nullptr);
}

TEST(SingleInstanceTest, DifferentIDsDoNotMeet) {
  testing::TempFolder dir;
  auto a = platform::SingleInstance::Claim({UniqueID(), dir.Path()}, [] {});
  auto b = platform::SingleInstance::Claim({UniqueID(), dir.Path()}, [] {});
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, nullptr);
  EXPECT_NE(*b, nullptr);
}

// What an installer relies on before it replaces the program: "--quit"
// reaches the running copy through the claim and returns once that copy has
// let the claim go; with no copy running it returns at once.
TEST(SingleInstanceTest, QuitRequestEndsTheRunningCopyAndWaitsForIt) {
  testing::TempFolder dir;
  platform::SingleInstanceOptions opts{UniqueID(), dir.Path()};
  // With no copy running, RequestQuit answers false rather than an error.
  auto none = platform::SingleInstance::RequestQuit(opts, 10s);
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_FALSE(*none);

  Signal quitAsked;
  std::atomic<int> shows{0};
  opts.onQuit = [&] { quitAsked.Fire(); };
  auto first = platform::SingleInstance::Claim(opts, [&] { ++shows; });
  ASSERT_TRUE(first.has_value() && *first != nullptr);

  // The program's answer to the request: it ends, giving up its claim.
  std::atomic<bool> releasing{false};
  // This thread plays the running copy: it waits for onQuit, marks that it is releasing, then
  // drops its claim.
  TaskGroup program;
  program.Go([&] {
    if (!quitAsked.WaitFor(10s)) return;
    releasing.store(true);
    first->reset();
  });
  auto quit = platform::SingleInstance::RequestQuit(opts, 10s);
  // Read as soon as RequestQuit returns: true proves the call waited for the release and did not
  // merely deliver the request.
  bool releasedFirst = releasing.load();
  program.Wait();
  ASSERT_TRUE(quit.has_value()) << quit.error().Text();
  EXPECT_TRUE(*quit);
  EXPECT_TRUE(releasedFirst) << "returned before the running copy let go";
  EXPECT_EQ(shows.load(), 0) << "a quit request is not a second launch";

  // The claim is free again.
  auto next = platform::SingleInstance::Claim(opts, [] {});
  ASSERT_TRUE(next.has_value() && *next != nullptr);
}

TEST(SingleInstanceTest, QuitRequestFailsWhenTheRunningCopyStays) {
  testing::TempFolder dir;
  platform::SingleInstanceOptions opts{UniqueID(), dir.Path()};
  Signal quitAsked;
  opts.onQuit = [&] { quitAsked.Fire(); };
  auto first = platform::SingleInstance::Claim(opts, [] {});
  ASSERT_TRUE(first.has_value() && *first != nullptr);

  // The running copy never lets go, so after 300 ms RequestQuit returns an error, though onQuit
  // was still delivered.
  auto quit = platform::SingleInstance::RequestQuit(opts, 300ms);
  EXPECT_FALSE(quit.has_value());
  EXPECT_TRUE(quitAsked.WaitFor(10s));
  // A second launch still only asks for the window.
  auto second = platform::SingleInstance::Claim(opts, [] {});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, nullptr);
}

// Builds capability data of the given size: magic as 4 little-endian bytes, then the permitted
// mask if size ≥ 8, with zeros after. Example: magic 0x02000001 with mask 0x3000 gives 01 00 00 02
// 00 30 00 00 and then 12 zero bytes.
std::string CapData(uint32_t magic, uint32_t permitted, size_t size) {
  std::string out(size, '\0');
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<char>((magic >> (8 * i)) & 0xff);
    if (size >= 8) out[4 + i] = static_cast<char>((permitted >> (8 * i)) & 0xff);
  }
  return out;
}

TEST(FileCapabilitiesTest, BothCapabilitiesPermittedAndEffective) {
  // The two bits the case names call cap_net_admin and cap_net_raw.
  constexpr uint32_t admin = 1u << 12, raw = 1u << 13;
  struct Case {
    const char* name;
    std::string data;
    bool grants;
  };
  // By the case names, the magic's low bit marks "effective", and the size must fit the revision:
  // 12 bytes passes for revision 1 but fails for revision 2.
  const Case cases[] = {
      {"revision 2, +ep", CapData(0x02000001, admin | raw, 20), true},
      {"revision 3 (namespaced), +ep", CapData(0x03000001, admin | raw, 24), true},
      {"revision 1, +ep", CapData(0x01000001, admin | raw, 12), true},
      {"more capabilities than needed", CapData(0x02000001, admin | raw | 1u << 10, 20), true},
      {"not effective", CapData(0x02000000, admin | raw, 20), false},
      {"only cap_net_admin", CapData(0x02000001, admin, 20), false},
      {"only cap_net_raw", CapData(0x02000001, raw, 20), false},
      {"truncated", CapData(0x02000001, admin | raw, 12), false},
      {"unknown revision", CapData(0x04000001, admin | raw, 24), false},
      {"empty", std::string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::FileCapabilitiesGrantTun(c.data), c.grants);
  }
}

}  // namespace
}  // namespace quarlo::app
