// Calls of the page's bridge, {"method": ..., "args": [...]}, against a
// dispatcher with methods of every argument kind: every body gets an answer
// that is a JSON object saying whether the call succeeded, and a call that
// succeeds returns what the method made of its arguments.
#include <cstdint>

#include "app/bridge/bridge.h"
#include "base/json.h"
#include "check.h"

namespace {

const quarlo::app::Dispatcher& MakeDispatcher() {
  static const quarlo::app::Dispatcher d = [] {
    namespace app = quarlo::app;
    app::Dispatcher d;
    d.Bind("Echo", [](const app::json& args) -> quarlo::Result<app::json> {
      if (auto err = app::ExpectArgCount(args, 1)) return quarlo::Fail(err);
      auto s = app::StringArg(args, 0);
      if (!s) return quarlo::Fail(s.error());
      return app::json(*s);
    });
    d.Bind("Flag", [](const app::json& args) -> quarlo::Result<app::json> {
      auto b = app::BoolArg(args, 0);
      if (!b) return quarlo::Fail(b.error());
      return app::json(!*b);
    });
    d.Bind("Count", [](const app::json& args) -> quarlo::Result<app::json> {
      auto n = app::IntArg(args, 0);
      if (!n) return quarlo::Fail(n.error());
      return app::json(*n);
    });
    d.Bind("Nothing", [](const app::json&) -> quarlo::Result<app::json> { return app::json(); });
    return d;
  }();
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = quarlo::fuzz::AsText(data, size);
  std::string answer = MakeDispatcher().HandleCall(text);
  auto out = quarlo::ParseJSON(answer);
  FUZZ_CHECK(out.is_object(), answer);
  FUZZ_CHECK(out.contains("ok") && out["ok"].is_boolean(), answer);
  if (!out["ok"].get<bool>()) {
    FUZZ_CHECK(out.contains("error") && out["error"].is_string(), answer);
    return 0;
  }
  // A successful call was a well-formed one; its result matches the method.
  auto call = quarlo::ParseJSON(text);
  FUZZ_CHECK(call.is_object() && call.contains("method"), answer);
  const std::string method = call["method"].get<std::string>();
  const auto& args = call.contains("args") && !call["args"].is_null() ? call["args"] : quarlo::app::json::array();
  if (method == "Echo") FUZZ_CHECK(out["result"] == args[0], answer);
  if (method == "Flag") FUZZ_CHECK(out["result"] == !args[0].get<bool>(), answer);
  if (method == "Nothing") FUZZ_CHECK(out["result"].is_null(), answer);
  return 0;
}
