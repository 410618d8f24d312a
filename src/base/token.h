// Cancellation tokens: every wait in the program takes one and wakes when it
// ends. A token ends when it is cancelled, when its parent ends, or when its
// deadline passes; Err() then says which ("context canceled" or
// "context deadline exceeded"). Tokens are cheap shared handles: copies refer
// to the same token.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/duration.h"
#include "base/error.h"

namespace quarlo {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Token {
 public:
  // The background token: never ends.
  Token();

  static Token WithCancel(const Token& parent);
  static Token WithTimeout(const Token& parent, Duration timeout);
  static Token WithDeadline(const Token& parent, SteadyClock::time_point deadline);

  // Ends this token and every token derived from it. No-op on the background
  // token and on a token that already ended.
  void Cancel() const;

  bool Done() const;
  // Empty while the token lives; ErrCanceled or ErrDeadlineExceeded after.
  Error Err() const;
  std::optional<SteadyClock::time_point> Deadline() const;
  // Time left before the deadline (never negative), or `fallback` without one.
  Duration RemainingOr(Duration fallback) const;

  // Blocks until the token ends; returns Err().
  Error Wait() const;
  // Waits `d`, or less when the token ends first: then returns Err().
  Error Sleep(Duration d) const;

  // Low-level hook for other waitable things (queues, signals): `fn` runs once
  // when the token is cancelled (directly or through a parent), immediately if
  // that already happened. Deadlines do not run it: waiters also wait until
  // Deadline(). `fn` must be short and must not touch tokens. RemoveListener
  // returns only once `fn` is not running.
  uint64_t AddListener(std::function<void()> fn) const;
  void RemoveListener(uint64_t id) const;

  struct State;

 private:
  explicit Token(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;  // null for background
};

// Blocks until `until` passes or any of the tokens ends. Returns the index of
// an ended token, or -1 when the time ran out.
int WaitAny(std::initializer_list<const Token*> tokens,
            std::optional<SteadyClock::time_point> until = std::nullopt);

// A one-shot signal: fired once, observed by any number of waiters.
class Signal {
 public:
  Signal() : token_(Token::WithCancel(Token())) {}
  void Fire() const { token_.Cancel(); }
  bool Fired() const { return token_.Done(); }
  // True when the signal fired, false when `tok` ended first.
  bool Wait(const Token& tok) const { return WaitAny({&token_, &tok}) == 0 || Fired(); }
  // Waits at most `d`; true when fired.
  bool WaitFor(Duration d) const {
    WaitAny({&token_}, SteadyClock::now() + d);
    return Fired();
  }
  // The signal as a token, to hand to anything that waits on tokens.
  const Token& AsToken() const { return token_; }

 private:
  Token token_;
};

}  // namespace quarlo
