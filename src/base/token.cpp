/*
 * Each non-background token is a shared State, and copies share it. Ending a state locks it,
 * records err, runs and clears its listeners, then ends each live child, so a cancel spreads down
 * the tree. Deadlines never end a state: Done and Err compare the clock with the stored deadline,
 * and waiters pass that deadline to wait_until.
 */
#include "base/token.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace quarlo {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

struct Token::State {
  std::mutex mu;
  // Written once under mu before `ended` is released; read freely after.
  Error err;
  std::atomic<bool> ended{false};
  std::optional<SteadyClock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the chain alive for Deadline()
  std::vector<std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> listeners;
  uint64_t nextId = 1;
};

namespace {

// Ends `s` with `err`; holds each state's lock while running its listeners
// and descending to its children (locks go parent before child).
void EndState(Token::State& s, const Error& err) {
  std::lock_guard lock(s.mu);
  // Only the first end counts; a later Cancel or a parent's cascade keeps the original err.
  if (s.ended.load(std::memory_order_relaxed)) return;
  s.err = err;
  s.ended.store(true, std::memory_order_release);
  for (auto& [id, fn] : s.listeners) fn();
  s.listeners.clear();
  for (auto& weak : s.children) {
    if (auto child = weak.lock()) EndState(*child, err);
  }
  s.children.clear();
}

}  // namespace

Token::Token() = default;

Token Token::WithCancel(const Token& parent) {
  auto s = std::make_shared<State>();
  if (!parent.state_) return Token(s);
  s->parent = parent.state_;
  // The child copies the parent's deadline, so after WithDeadline its own deadline can only be
  // equal or earlier.
  s->deadline = parent.state_->deadline;
  State& p = *parent.state_;
  std::lock_guard lock(p.mu);
  // When the parent has already ended, the child is born ended with the same err and is never
  // registered as a child.
  if (p.ended.load(std::memory_order_relaxed)) {
    s->err = p.err;
    s->ended.store(true, std::memory_order_release);
  } else {
    // Pruning expired weak pointers here keeps children from growing with tokens that were
    // dropped.
    std::erase_if(p.children, [](const std::weak_ptr<State>& w) { return w.expired(); });
    p.children.push_back(s);
  }
  return Token(s);
}

Token Token::WithDeadline(const Token& parent, SteadyClock::time_point deadline) {
  Token t = WithCancel(parent);
  if (!t.state_->deadline || deadline < *t.state_->deadline) t.state_->deadline = deadline;
  return t;
}

Token Token::WithTimeout(const Token& parent, Duration timeout) {
  return WithDeadline(parent, SteadyClock::now() + timeout);
}

void Token::Cancel() const {
  if (state_) EndState(*state_, ErrCanceled);
}

bool Token::Done() const {
  if (!state_) return false;
  if (state_->ended.load(std::memory_order_acquire)) return true;
  // A passed deadline is read from the clock; ended stays false and no listener runs.
  return state_->deadline && SteadyClock::now() >= *state_->deadline;
}

Error Token::Err() const {
  if (!state_) return Error();
  if (state_->ended.load(std::memory_order_acquire)) return state_->err;
  if (state_->deadline && SteadyClock::now() >= *state_->deadline) return ErrDeadlineExceeded;
  return Error();
}

std::optional<SteadyClock::time_point> Token::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

Duration Token::RemainingOr(Duration fallback) const {
  auto dl = Deadline();
  if (!dl) return fallback;
  auto left = *dl - SteadyClock::now();
  return left > Duration::zero() ? std::chrono::duration_cast<Duration>(left) : Duration::zero();
}

uint64_t Token::AddListener(std::function<void()> fn) const {
  if (!state_) return 0;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->ended.load(std::memory_order_relaxed)) {
      uint64_t id = state_->nextId++;
      state_->listeners.emplace(id, std::move(fn));
      return id;
    }
  }
  // Runs outside the lock once the token has ended; the id 0 tells RemoveListener there is nothing
  // to remove.
  fn();
  return 0;
}

void Token::RemoveListener(uint64_t id) const {
  if (!state_ || id == 0) return;
  std::lock_guard lock(state_->mu);
  // Holding mu here waits out EndState, which runs listeners under the same lock.
  state_->listeners.erase(id);
}

Error Token::Wait() const {
  WaitAny({this});
  return Err();
}

Error Token::Sleep(Duration d) const {
  // -1 means the full d elapsed; any index means the token ended or reached its deadline first.
  if (WaitAny({this}, SteadyClock::now() + d) >= 0) return Err();
  return Error();
}

int WaitAny(std::initializer_list<const Token*> tokens, std::optional<SteadyClock::time_point> until) {
  std::mutex m;
  std::condition_variable cv;
  bool woke = false;
  std::vector<uint64_t> ids;
  ids.reserve(tokens.size());
  // The wait ends at the earliest of `until` and every token's deadline, because deadlines fire no
  // listener.
  auto earliest = until;
  for (const Token* t : tokens) {
    ids.push_back(t->AddListener([&] {
      std::lock_guard lock(m);
      woke = true;
      cv.notify_all();
    }));
    if (auto dl = t->Deadline(); dl && (!earliest || *dl < *earliest)) earliest = dl;
  }
  {
    std::unique_lock lock(m);
    if (earliest) {
      cv.wait_until(lock, *earliest, [&] { return woke; });
    } else {
      cv.wait(lock, [&] { return woke; });
    }
  }
  size_t i = 0;
  for (const Token* t : tokens) t->RemoveListener(ids[i++]);
  i = 0;
  // Scans in argument order, so when several tokens are done the first one listed wins.
  for (const Token* t : tokens) {
    if (t->Done()) return static_cast<int>(i);
    ++i;
  }
  return -1;
}

}  // namespace quarlo
