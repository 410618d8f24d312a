/*
 * Pre-scans JSON text in one pass, tracking only whether it is inside a string, whether the last
 * byte was a backslash, and how many brackets are open.
 */
#include "base/json.h"

#include <string>

namespace quarlo {

Error CheckJSONText(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    // Tested before the string state, so a NUL inside a string is refused too.
    if (c == '\0') return Error("json: NUL byte in document");
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > maxDepth) return Error("json: nested deeper than " + std::to_string(maxDepth) + " levels");
        break;
      case ']':
      case '}':
        // A stray closer never drives depth negative; it is left for the JSON reader to reject.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

}  // namespace quarlo
