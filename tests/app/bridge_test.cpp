/*
 * Tests the bridge's call handling, its typed argument readers, member-function binding and event
 * fan-out. Dispatcher::HandleCall takes a JSON body naming a method and its args and answers with
 * a JSON object holding `ok` plus either `result` or `error`, even for bodies that do not parse.
 * Bind decodes the args into a method's parameter types and encodes its return value. EventHub
 * copies each published event, with its data as JSON text, into every subscription's queue, and
 * closes any queue whose backlog is full.
 */
#include "app/bridge/bridge.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "app/bridge/bind.h"
#include "base/task_group.h"

namespace quarlo::app {
namespace {

// Bindings for success, returned failure, a thrown exception and a string result, so each answer
// shape can be checked.
Dispatcher EchoDispatcher() {
  Dispatcher d;
  d.Bind("Echo", [](const json& args) -> Result<json> { return args; });
  d.Bind("Fail", [](const json&) -> Result<json> { return Fail("it failed"); });
  d.Bind("Throw", [](const json&) -> Result<json> { throw std::runtime_error("boom"); });
  d.Bind("Tail", [](const json&) -> Result<json> { return json(std::string("ok \xe2\x82")); });
  return d;
}

TEST(DispatcherTest, WireFormatAlwaysAnswers) {
  Dispatcher d = EchoDispatcher();
  struct Case {
    std::string body;
    json want;
  };
  // Missing or null args become an empty array; non-array args, a missing method, unparsable text
  // and an empty body each give an error answer; a thrown exception's message is prefixed with the
  // method name.
  const Case cases[] = {
      {R"({"method":"Echo","args":[1,"a",null]})", {{"ok", true}, {"result", json::array({1, "a", nullptr})}}},
      {R"({"method":"Echo"})", {{"ok", true}, {"result", json::array()}}},
      {R"({"method":"Echo","args":null})", {{"ok", true}, {"result", json::array()}}},
      {R"({"method":"Fail","args":[]})", {{"ok", false}, {"error", "it failed"}}},
      {R"({"method":"Nope","args":[]})", {{"ok", false}, {"error", "unknown method: Nope"}}},
      {R"({"method":"Throw","args":[]})", {{"ok", false}, {"error", "Throw: boom"}}},
      {R"({"method":"Echo","args":{"a":1}})", {{"ok", false}, {"error", "Echo: arguments must be an array"}}},
      {R"({"args":[]})", {{"ok", false}, {"error", "invalid bridge call"}}},
      {R"(not json)", {{"ok", false}, {"error", "invalid bridge call"}}},
      {"", {{"ok", false}, {"error", "invalid bridge call"}}},
      // A log tail cut inside a character still answers.
      {R"({"method":"Tail","args":[]})", {{"ok", true}, {"result", "ok \xef\xbf\xbd"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Parsed JSON is compared, so key order and spacing in the answer do not matter.
    EXPECT_EQ(json::parse(d.HandleCall(c.body)), c.want);
  }
}

// The call object itself is one level; `args` brings the rest.
std::string NestedCall(size_t levels) {
  // For example, NestedCall(2) gives {"method":"Echo","args":[[]]}, three levels deep counting the
  // call object.
  return R"({"method":"Echo","args":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

TEST(DispatcherTest, TooDeepOrNulCallsAreRefusedWithAClearError) {
  Dispatcher d = EchoDispatcher();
  // 63 array levels plus the call object make 64, the deepest accepted; NestedCall(64) is one
  // level too many.
  json ok = json::parse(d.HandleCall(NestedCall(63)));
  EXPECT_EQ(ok["ok"], true);
  struct Case {
    std::string name;
    std::string body;
  };
  const Case cases[] = {
      {"one level too deep", NestedCall(64)},
      {"100,000 levels", NestedCall(100000)},
      {"objects as deep", R"({"method":"Echo","args":[)" + std::string(70000, '{') + "]}"},
      {"a NUL after the call", std::string(R"({"method":"Echo","args":[]})") + '\0' + "junk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json answer = json::parse(d.HandleCall(c.body));
    EXPECT_EQ(answer["ok"], false);
    // Each body is refused while parsing, with a "json: " message, not after a method has been
    // looked up.
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with("invalid bridge call: json: ")) << answer;
  }
}

TEST(DispatcherTest, TypedArguments) {
  // 7.0 counts as an integer because it is whole; 7.5 does not, and an index past the end (9)
  // gives no value.
  json args = json::array({"s", true, 42, 7.0, 7.5, -3});
  EXPECT_EQ(StringArg(args, 0).value_or("?"), "s");
  EXPECT_FALSE(StringArg(args, 1).has_value());
  EXPECT_EQ(BoolArg(args, 1).value_or(false), true);
  EXPECT_FALSE(BoolArg(args, 0).has_value());
  EXPECT_EQ(IntArg(args, 2).value_or(0), 42);
  EXPECT_EQ(IntArg(args, 3).value_or(0), 7);
  EXPECT_FALSE(IntArg(args, 4).has_value());
  EXPECT_EQ(IntArg(args, 5).value_or(0), -3);
  EXPECT_FALSE(IntArg(args, 9).has_value());
  // Whole floats beyond 64 bits, and what is not a number at all, are refused
  // without ever being converted (which the sanitizers would report).
  json huge = json::array({9.007e22, -1e300, std::numeric_limits<double>::infinity()});
  for (size_t i = 0; i < huge.size(); ++i) EXPECT_FALSE(IntArg(huge, i).has_value()) << huge[i];
  // Argument positions in messages count from one: index 1 is named "argument 2".
  EXPECT_EQ(StringArg(args, 1).error().Text(), "argument 2 must be a string");
  EXPECT_EQ(ExpectArgCount(args, 1).Text(), "expected 1 argument, got 6");
  // The count check returns an error that is false when the count matches.
  EXPECT_FALSE(ExpectArgCount(args, 6));
}

// Takes whatever is queued now without blocking and stops at the first empty read, so later events
// are not included.
std::vector<Event> Drain(EventSubscription& sub) {
  std::vector<Event> out;
  while (auto ev = sub.queue.TryReceive()) out.push_back(*ev);
  return out;
}

// Methods of every shape a binding takes: the page's arguments arrive as the
// parameters' types, and the result goes back as the return type says.
class BoundThing {
 public:
  std::string Join(std::string_view a, int64_t n, bool flag) {
    calls++;
    return std::string(a) + "/" + std::to_string(n) + "/" + (flag ? "y" : "n");
  }
  Error Check(bool ok) {
    calls++;
    return ok ? Error() : Error("check failed");
  }
  Result<std::vector<int>> List(int64_t n) {
    calls++;
    if (n < 0) return Fail("negative");
    return std::vector<int>(static_cast<size_t>(n), 7);
  }
  void Touch() { calls++; }
  bool Explode() { throw std::runtime_error("kaboom"); }
  int calls = 0;
};

TEST(BindTest, DecodesParametersAndEncodesResultsFromTheMethodsType) {
  BoundThing t;
  Dispatcher d;
  Bind(d, "Join", t, &BoundThing::Join);
  Bind(d, "Check", t, &BoundThing::Check);
  Bind(d, "List", t, &BoundThing::List);
  Bind(d, "Touch", t, &BoundThing::Touch);
  Bind(d, "Explode", t, &BoundThing::Explode);
  struct Case {
    std::string method;
    json args;
    bool ok;
    json want;  // the result, or the error text
    int calls;  // whether the method ran
  };
  // A failed decode leaves calls at 0, so the method never ran; an empty Error returns a null
  // result; Explode throws before it counts its call.
  const Case cases[] = {
      {"Join", {"a", 3, true}, true, "a/3/y", 1},
      {"Join", {"a", 3.0, false}, true, "a/3/n", 1},
      {"Join", {"a", 3}, false, "Join: expected 3 arguments, got 2", 0},
      // The first bad argument is named, and the method does not run.
      {"Join", {1, "x", true}, false, "Join: argument 1 must be a string", 0},
      {"Join", {"a", "3", 1}, false, "Join: argument 2 must be an integer", 0},
      {"Join", {"a", 3, 1}, false, "Join: argument 3 must be a boolean", 0},
      {"Check", {true}, true, nullptr, 1},
      {"Check", {false}, false, "check failed", 1},
      {"List", {2}, true, json::array({7, 7}), 1},
      {"List", {-1}, false, "negative", 1},
      {"Touch", json::array(), true, nullptr, 1},
      {"Touch", {nullptr}, false, "Touch: expected 0 arguments, got 1", 0},
      {"Explode", json::array(), false, "Explode: kaboom", 0},
  };
  for (const Case& c : cases) {
    // Reset per case, so `calls` reflects only this case.
    t.calls = 0;
    Dispatcher::Answer a = d.Call(c.method, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.method << " " << c.args.dump();
    if (c.ok) {
      EXPECT_EQ(a.result, c.want) << c.method << " " << c.args.dump();
    } else {
      EXPECT_EQ(a.error, c.want.get<std::string>()) << c.method << " " << c.args.dump();
    }
    EXPECT_EQ(t.calls, c.calls) << c.method << " " << c.args.dump();
  }
}

TEST(EventHubTest, EveryListenerGetsEveryEventInOrder) {
  EventHub hub;
  auto a = hub.Subscribe();
  auto b = hub.Subscribe();
  TaskGroup publishers;
  // Two publishers at once: both listeners still see one and the same order.
  for (int p = 0; p < 2; ++p) {
    publishers.Go([&hub, p] {
      for (int i = 0; i < 100; ++i) hub.Publish("vpn:snapshot", json{{"p", p}, {"i", i}});
    });
  }
  publishers.Wait();
  auto ea = Drain(*a), eb = Drain(*b);
  ASSERT_EQ(ea.size(), 200u);
  ASSERT_EQ(eb.size(), 200u);
  // next[p] is the next `i` expected from publisher p: the two publishers may interleave, but each
  // one's events must stay in order.
  int next[2] = {0, 0};
  for (size_t i = 0; i < ea.size(); ++i) {
    // The same data at the same position shows both listeners saw one shared order.
    EXPECT_EQ(ea[i].data, eb[i].data);
    json v = json::parse(ea[i].data);
    EXPECT_EQ(v["i"].get<int>(), next[v["p"].get<int>()]++);
  }
  hub.Publish("vpn:reset", nullptr);
  auto reset = Drain(*a);
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0].name, "vpn:reset");
  // Null data is carried as the JSON text "null".
  EXPECT_EQ(reset[0].data, "null");
}

TEST(EventHubTest, ASlowListenerIsCutOffWithoutHoldingUpOthers) {
  // Each subscriber's backlog holds 4 events.
  EventHub hub(4);
  auto slow = hub.Subscribe();
  auto fast = hub.Subscribe();
  for (int i = 0; i < 4; ++i) {
    hub.Publish("e", i);
    // The fast listener is drained after every publish, so its backlog never fills.
    ASSERT_TRUE(fast->queue.TryReceive().has_value());
  }
  hub.Publish("e", 4);  // the fifth does not fit the slow one's backlog
  EXPECT_TRUE(slow->queue.Closed());
  // The closed slow subscriber was removed; only the fast one remains.
  EXPECT_EQ(hub.Subscribers(), 1u);
  // It still reads what it had, then its stream ends: no silent gap.
  auto got = Drain(*slow);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got.back().data, "3");
  auto f = fast->queue.TryReceive();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->data, "4");
}

TEST(EventHubTest, CloseEndsListenersAndLaterSubscriptions) {
  EventHub hub;
  auto sub = hub.Subscribe();
  Signal ended;
  TaskGroup g;
  g.Go([&] {
    // The loop ends when Receive returns nothing: the queue was closed, or 10 seconds passed.
    while (sub->queue.Receive(Token::WithTimeout(Token(), 10s))) {
    }
    ended.Fire();
  });
  hub.Close();
  // The bounded wait turns a hang into a failure instead of a stuck test.
  EXPECT_TRUE(ended.WaitFor(10s));
  g.Wait();
  // A subscription made after Close gets a queue that is already closed.
  EXPECT_TRUE(hub.Subscribe()->queue.Closed());
  hub.Publish("e", 1);  // harmless after close
}

}  // namespace
}  // namespace quarlo::app
