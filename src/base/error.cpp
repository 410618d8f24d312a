/*
 * Errors are shared chains of immutable nodes. Wrapping adds a node that points at the cause's
 * node, so Is walks the causes and compares node pointers.
 */
#include "base/error.h"

namespace quarlo {

Error::Error(std::string text) : node_(std::make_shared<const Node>(Node{std::move(text), nullptr})) {}

Error Error::Wrapped(std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_}));
}

const std::string& Error::Text() const {
  // A static empty string lets an empty Error still return a reference.
  static const std::string empty;
  return node_ ? node_->text : empty;
}

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

Error Wrap(std::string_view prefix, const Error& cause) {
  if (!cause) return Error();
  std::string text(prefix);
  text += ": ";
  text += cause.Text();
  return Error::Wrapped(std::move(text), cause);
}

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty err.
  if (!target) return !err;
  for (Error e = err; e; e = e.Cause()) {
    if (e.SameAs(target)) return true;
  }
  return false;
}

}  // namespace quarlo
