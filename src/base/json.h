// JSON from outside the process (the service, the engine's control API, our
// own files, the window's bridge) is read through ParseJSON: a document must
// hold no raw NUL byte (nlohmann's reader takes one as the end of input, so
// "{...}\0garbage" would pass) and nest no deeper than a fixed limit (copies
// of nested values recurse, so a deep document could exhaust the stack).
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace quarlo {

inline constexpr int kJSONMaxDepth = 64;

// Empty when `text` may be handed to the JSON reader: no raw NUL byte and no
// more than maxDepth arrays and objects open at once (brackets inside strings
// do not count). It does not check the rest of the syntax.
Error CheckJSONText(std::string_view text, int maxDepth = kJSONMaxDepth);

// One JSON document, or a discarded value (is_discarded()) when the text is
// not valid JSON, holds a NUL byte or nests deeper than maxDepth. Never throws.
template <class Json = nlohmann::json>
Json ParseJSON(std::string_view text, int maxDepth = kJSONMaxDepth) {
  if (CheckJSONText(text, maxDepth)) return Json(Json::value_t::discarded);
  return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

}  // namespace quarlo
