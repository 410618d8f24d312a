#include "net/socket.h"

#include <algorithm>
#include <memory>

#include "base/task_group.h"
#include "net/dial.h"

namespace quarlo::net {

const Error ErrTimeout("i/o timeout");
const Error ErrClosed("use of closed network connection");

namespace {

// How often a wait looks at its token and at Close() from another thread
// when this thread has no waker (none could be made).
constexpr Duration kWaitSlice = 20ms;
// The longest single poll of a wait with a waker; the wait then looks again.
constexpr Duration kLongestPoll = 1h;

// Each thread's waker, made at its first socket wait and closed when the
// thread ends. kInvalid when none could be made: waits then poll in slices.
class ThreadWaker {
 public:
  ThreadWaker() {
    if (auto w = sys::OpenWaker()) handle = *w;
  }
  ~ThreadWaker() {
    if (handle != sys::kInvalid) sys::CloseWaker(handle);
  }
  ThreadWaker(const ThreadWaker&) = delete;
  ThreadWaker& operator=(const ThreadWaker&) = delete;
  sys::Handle handle = sys::kInvalid;
};

sys::Handle ThisThreadsWaker() {
  thread_local ThreadWaker waker;
  return waker.handle;
}

Error WaitInSlices(Socket& s, sys::Handle h, sys::Dir dir, SteadyClock::time_point deadline, const Token& tok) {
  for (;;) {
    if (Error err = tok.Err()) return err;
    if (s.Closed()) return ErrClosed;
    auto now = SteadyClock::now();
    if (now >= deadline) return ErrTimeout;
    auto slice = std::min<Duration>(kWaitSlice, deadline - now);
    if (auto tokDeadline = tok.Deadline()) {
      slice = std::clamp<Duration>(*tokDeadline - now, Duration::zero(), slice);
    }
    sys::Status st = sys::Poll(h, dir, slice);
    if (st.code == sys::Status::Ok) return Error();
    if (st.code == sys::Status::Failed) return Error(st.text);
  }
}

// Name lookups whose callers stopped waiting finish here; the group joins
// them when the process ends, and they touch only their own state.
TaskGroup& LookupTasks() {
  static TaskGroup group;
  return group;
}

struct PendingLookup {
  Signal done;
  Result<std::vector<sys::SockAddr>> result;
};

}  // namespace

Socket::~Socket() {
  if (h_ != sys::kInvalid) sys::Close(h_);
}

sys::Handle Socket::Acquire() {
  std::lock_guard lock(mu);
  if (closed_) return sys::kInvalid;
  ++users_;
  return h_;
}

void Socket::Release() {
  sys::Handle toClose = sys::kInvalid;
  {
    std::lock_guard lock(mu);
    if (--users_ == 0 && closed_) std::swap(toClose, h_);
  }
  if (toClose != sys::kInvalid) sys::Close(toClose);
}

void Socket::Close() {
  sys::Handle toClose = sys::kInvalid;
  {
    std::lock_guard lock(mu);
    if (closed_) return;
    closed_ = true;
    if (users_ == 0) std::swap(toClose, h_);
    for (sys::Handle w : waiters_) sys::RingWaker(w);
  }
  if (toClose != sys::kInvalid) sys::Close(toClose);
}

void Socket::AddWaiter(sys::Handle waker) {
  std::lock_guard lock(mu);
  waiters_.push_back(waker);
}

void Socket::RemoveWaiter(sys::Handle waker) {
  std::lock_guard lock(mu);
  auto it = std::find(waiters_.begin(), waiters_.end(), waker);
  if (it != waiters_.end()) waiters_.erase(it);
}

bool Socket::Closed() const {
  std::lock_guard lock(mu);
  return closed_;
}

SteadyClock::time_point DeadlineAfter(Duration timeout) {
  constexpr Duration kFar = std::chrono::hours(24 * 365 * 100);
  return SteadyClock::now() + std::clamp(timeout, Duration::zero(), kFar);
}

Error WaitReady(Socket& s, sys::Handle h, sys::Dir dir, SteadyClock::time_point deadline,
                const Token& tok) {
  const sys::Handle wake = ThisThreadsWaker();
  if (wake == sys::kInvalid) return WaitInSlices(s, h, dir, deadline, tok);
  // The token's end and Close() ring this thread's waker: the wait sleeps
  // until the socket is ready, the time is up, or one of them rings.
  sys::DrainWaker(wake);
  const uint64_t listener = tok.AddListener([wake] { sys::RingWaker(wake); });
  s.AddWaiter(wake);
  Error result;
  for (;;) {
    if (Error err = tok.Err()) {
      result = err;
      break;
    }
    if (s.Closed()) {
      result = ErrClosed;
      break;
    }
    auto now = SteadyClock::now();
    if (now >= deadline) {
      result = ErrTimeout;
      break;
    }
    auto until = deadline;
    if (auto tokDeadline = tok.Deadline(); tokDeadline && *tokDeadline < until) until = *tokDeadline;
    auto wait = std::clamp<Duration>(until - now, Duration::zero(), kLongestPoll);
    bool woken = false;
    sys::Status st = sys::Poll(h, dir, wait, wake, &woken);
    if (st.code == sys::Status::Ok) break;
    if (st.code == sys::Status::Failed) {
      result = Error(st.text);
      break;
    }
    if (woken) sys::DrainWaker(wake);
  }
  s.RemoveWaiter(wake);
  tok.RemoveListener(listener);
  return result;
}

Result<std::vector<sys::SockAddr>> Lookup(const std::string& host, const std::string& port,
                                          sys::Kind kind, SteadyClock::time_point deadline,
                                          const Token& tok) {
  if (auto literal = sys::Resolve(host, port, kind, /*numericOnly=*/true, /*passive=*/false)) {
    return literal;
  }
  if (Error err = tok.Err()) return Fail(err);
  auto pending = std::make_shared<PendingLookup>();
  LookupTasks().Go([pending, host, port, kind] {
    pending->result = sys::Resolve(host, port, kind, /*numericOnly=*/false, /*passive=*/false);
    pending->done.Fire();
  });
  WaitAny({&pending->done.AsToken(), &tok}, deadline);
  if (pending->done.Fired()) {
    if (!pending->result) return Fail(Wrap("lookup " + host, pending->result.error()));
    return pending->result;
  }
  if (Error err = tok.Err()) return Fail(Wrap("lookup " + host, err));
  return Fail(Wrap("lookup " + host, ErrTimeout));
}

Result<std::pair<std::string, std::string>> SplitAddress(std::string_view hostPort) {
  auto hp = SplitHostPort(hostPort);
  if (!hp) return hp;
  std::string& port = hp->second;
  // No port means port 0. (push_back: assigning "0" trips a GCC 12 -Wrestrict false alarm.)
  if (port.empty()) port.push_back('0');
  bool digits = !port.empty() && port.size() <= 5 &&
                std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoi(port) > 65535) return Fail("address " + port + ": invalid port");
  return hp;
}

}  // namespace quarlo::net
