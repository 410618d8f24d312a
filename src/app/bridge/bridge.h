// The one bridge between the page and the backend, whatever carries it: a
// dispatcher that turns a method name and JSON arguments into a JSON result
// or an error text, and a hub that fans named events out to every listener
// in publishing order. Transports (the loopback server, a window host) stay
// thin on top of these two.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/queue.h"

namespace quarlo::app {

using json = nlohmann::json;

// JSON text that never throws: invalid UTF-8 (a log tail cut inside a
// character) is replaced rather than refused.
std::string DumpJSON(const json& v);

class Dispatcher {
 public:
  // Receives the positional arguments (always an array).
  using Method = std::function<Result<json>(const json& args)>;

  struct Answer {
    bool ok = false;
    json result;        // when ok; null for methods without a result
    std::string error;  // when not ok
  };

  // Binding happens before the first call; calls may then come from any
  // number of threads at once.
  void Bind(std::string name, Method method);
  std::vector<std::string> Methods() const;

  // Always answers: an unknown method, bad arguments or a method that throws
  // all become an error text.
  Answer Call(std::string_view method, const json& args) const;
  // The wire form: {"method": name, "args": [...]} in,
  // {"ok": true, "result": v} or {"ok": false, "error": text} out.
  std::string HandleCall(std::string_view body) const;

 private:
  std::map<std::string, Method, std::less<>> methods_;
};

// Helpers for binding methods with typed positional arguments.
Error ExpectArgCount(const json& args, size_t n);
Result<std::string> StringArg(const json& args, size_t i);
Result<bool> BoolArg(const json& args, size_t i);
Result<int64_t> IntArg(const json& args, size_t i);

struct Event {
  std::string name;
  std::string data;  // JSON text of the payload ("null" without one)
};

// One listener's view of the hub: its events in publishing order. When a
// listener falls too far behind, its queue is closed instead of silently
// missing events; it then sees the end of its stream and reconnects.
class EventSubscription {
 public:
  explicit EventSubscription(size_t capacity) : queue(capacity, Overflow::DropNewest) {}
  Queue<Event> queue;
};

class EventHub {
 public:
  static constexpr size_t kDefaultBacklog = 256;
  explicit EventHub(size_t backlog = kDefaultBacklog) : backlog_(backlog) {}

  // Never waits on a listener.
  void Publish(std::string_view name, const json& payload);
  std::shared_ptr<EventSubscription> Subscribe();
  void Unsubscribe(const std::shared_ptr<EventSubscription>& sub);
  // Ends every subscription; later ones start closed.
  void Close();
  size_t Subscribers() const;

 private:
  mutable std::mutex mu;
  const size_t backlog_;
  bool closed_ = false;
  std::vector<std::shared_ptr<EventSubscription>> subs_;
};

}  // namespace quarlo::app
