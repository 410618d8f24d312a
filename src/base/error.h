// Errors are values: an empty Error is success; a set one carries a text and,
// when it wraps another error, that cause. Fixed errors (ErrNotConnected, ...)
// are recognised by identity through any number of wraps with Is().
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quarlo {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text);

  // An error whose full text is `text` and that wraps `cause`.
  static Error Wrapped(std::string text, const Error& cause);

  explicit operator bool() const { return node_ != nullptr; }
  bool Ok() const { return node_ == nullptr; }
  const std::string& Text() const;
  Error Cause() const;

  // Identity, not text: two errors made separately with the same text differ.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// "prefix: cause" wrapping `cause`; an empty cause stays empty.
Error Wrap(std::string_view prefix, const Error& cause);

// True when err is target or wraps it at any depth.
bool Is(const Error& err, const Error& target);

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

}  // namespace quarlo
