/*
 * Implements the dispatcher, the argument decoders and the event hub. HandleCall parses the wire
 * text, and Call looks the name up in methods_ and runs the bound function. The decoders turn
 * positional JSON values into typed ones, with errors that number arguments from one. EventHub
 * keeps its subscriptions under mu; Publish offers each event to every queue in turn and drops a
 * listener whose queue refuses it.
 */
#include "app/bridge/bridge.h"

#include <algorithm>
#include <exception>

#include "base/json.h"

namespace quarlo::app {

// The output is compact with no indentation, and ensure_ascii is off so non-ASCII text stays as
// UTF-8.
std::string DumpJSON(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// A second Bind under the same name replaces the first.
void Dispatcher::Bind(std::string name, Method method) { methods_[std::move(name)] = std::move(method); }

// Names come out in the map's sorted order.
std::vector<std::string> Dispatcher::Methods() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : methods_) out.push_back(name);
  return out;
}

Dispatcher::Answer Dispatcher::Call(std::string_view method, const json& args) const {
  Answer a;
  auto it = methods_.find(method);
  if (it == methods_.end()) {
    a.error = "unknown method: " + std::string(method);
    return a;
  }
  if (!args.is_array()) {
    a.error = std::string(method) + ": arguments must be an array";
    return a;
  }
  // Catches whatever a bound function lets through its own handlers, so Call always returns an
  // Answer.
  try {
    Result<json> r = it->second(args);
    if (!r) {
      a.error = r.error().Text();
      return a;
    }
    a.ok = true;
    a.result = std::move(*r);
  } catch (const std::exception& e) {
    a.error = std::string(method) + ": " + e.what();
  } catch (...) {
    a.error = std::string(method) + ": internal error";
  }
  return a;
}

std::string Dispatcher::HandleCall(std::string_view body) const {
  Answer a;
  // The depth is checked before anything is built, so a deeply nested call
  // gets an answer rather than exhausting the stack.
  if (Error bad = CheckJSONText(body)) {
    a.error = "invalid bridge call: " + bad.Text();
  } else {
    json req = ParseJSON(body);
    auto method = req.is_object() ? req.find("method") : req.end();
    if (!req.is_object() || method == req.end() || !method->is_string()) {
      a.error = "invalid bridge call";
    } else {
      static const json kNoArgs = json::array();
      auto args = req.find("args");
      // A missing or null "args" counts as no arguments, so {"method":"GetSnapshot"} is called
      // with an empty array.
      a = Call(method->get_ref<const std::string&>(), args == req.end() || args->is_null() ? kNoArgs : *args);
    }
  }
  json out = a.ok ? json{{"ok", true}, {"result", std::move(a.result)}} : json{{"ok", false}, {"error", a.error}};
  return DumpJSON(out);
}

// For n = 1 and two arguments given, the text is "expected 1 argument, got 2".
Error ExpectArgCount(const json& args, size_t n) {
  if (args.size() == n) return {};
  return Error("expected " + std::to_string(n) + " argument" + (n == 1 ? "" : "s") + ", got " +
               std::to_string(args.size()));
}

namespace {
// i counts from zero and the text from one, so the first argument is "argument 1".
Error ArgError(size_t i, std::string_view want) {
  return Error("argument " + std::to_string(i + 1) + " must be " + std::string(want));
}
}  // namespace

Result<std::string> StringArg(const json& args, size_t i) {
  if (i >= args.size() || !args[i].is_string()) return Fail(ArgError(i, "a string"));
  return args[i].get<std::string>();
}

Result<bool> BoolArg(const json& args, size_t i) {
  if (i >= args.size() || !args[i].is_boolean()) return Fail(ArgError(i, "a boolean"));
  return args[i].get<bool>();
}

Result<int64_t> IntArg(const json& args, size_t i) {
  if (i >= args.size()) return Fail(ArgError(i, "an integer"));
  const json& v = args[i];
  if (v.is_number_integer()) {
    // Unsigned values above INT64_MAX are refused rather than turned into negatives.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return Fail(ArgError(i, "a 64-bit integer"));
    }
    return v.get<int64_t>();
  }
  // JavaScript has one number type; a whole float is an integer to the page.
  if (v.is_number_float()) {
    // For example, 3.0 becomes 3, while 3.5 and 1e19 are refused. The 9.2e18 bound stays just
    // under INT64_MAX, which is about 9.22e18.
    double d = v.get<double>();
    // The range first: converting a double outside it is undefined.
    if (d >= -9.2e18 && d <= 9.2e18 && d == static_cast<double>(static_cast<int64_t>(d))) {
      return static_cast<int64_t>(d);
    }
  }
  return Fail(ArgError(i, "an integer"));
}

void EventHub::Publish(std::string_view name, const json& payload) {
  // The payload is turned into text once, outside the lock, and every listener gets that same
  // text.
  Event ev{std::string(name), DumpJSON(payload)};
  std::lock_guard lock(mu);
  if (closed_) return;
  // Offering under the hub's lock keeps one order for every listener.
  for (auto it = subs_.begin(); it != subs_.end();) {
    // A refused offer ends that subscription: its queue is closed so the listener sees its stream
    // end, and it is removed from subs_.
    if ((*it)->queue.Offer(ev)) {
      ++it;
      continue;
    }
    (*it)->queue.Close();
    it = subs_.erase(it);
  }
}

std::shared_ptr<EventSubscription> EventHub::Subscribe() {
  auto sub = std::make_shared<EventSubscription>(backlog_);
  std::lock_guard lock(mu);
  // After Close, a new subscription comes back already closed rather than missing, so callers need
  // no separate check.
  if (closed_) {
    sub->queue.Close();
  } else {
    subs_.push_back(sub);
  }
  return sub;
}

void EventHub::Unsubscribe(const std::shared_ptr<EventSubscription>& sub) {
  std::lock_guard lock(mu);
  subs_.erase(std::remove(subs_.begin(), subs_.end(), sub), subs_.end());
  // The queue is closed even when Publish or Close has already removed the subscription.
  sub->queue.Close();
}

void EventHub::Close() {
  std::lock_guard lock(mu);
  closed_ = true;
  for (auto& s : subs_) s->queue.Close();
  subs_.clear();
}

size_t EventHub::Subscribers() const {
  std::lock_guard lock(mu);
  return subs_.size();
}

}  // namespace quarlo::app
