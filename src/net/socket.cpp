#include "net/socket.h"

#include <algorithm>
#include <memory>

#include "base/task_group.h"
#include "net/dial.h"

namespace quarlo::net {

const Error ErrTimeout("i/o timeout");
const Error ErrClosed("use of closed network connection");

namespace {

// How often a wait looks at its token and at Close() from another thread.
constexpr Duration kWaitSlice = 20ms;

// Name lookups whose callers stopped waiting finish here; the group joins
// them when the process ends, and they touch only their own state.
TaskGroup& lookupTasks() {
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
  }
  if (toClose != sys::kInvalid) sys::Close(toClose);
}

bool Socket::Closed() const {
  std::lock_guard lock(mu);
  return closed_;
}

SteadyClock::time_point deadlineAfter(Duration timeout) {
  constexpr Duration kFar = std::chrono::hours(24 * 365 * 100);
  return SteadyClock::now() + std::clamp(timeout, Duration::zero(), kFar);
}

Error waitReady(Socket& s, sys::Handle h, sys::Dir dir, SteadyClock::time_point deadline,
                const Token& tok) {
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

Result<std::vector<sys::SockAddr>> lookup(const std::string& host, const std::string& port,
                                          sys::Kind kind, SteadyClock::time_point deadline,
                                          const Token& tok) {
  if (auto literal = sys::Resolve(host, port, kind, /*numericOnly=*/true, /*passive=*/false)) {
    return literal;
  }
  if (Error err = tok.Err()) return fail(err);
  auto pending = std::make_shared<PendingLookup>();
  lookupTasks().Go([pending, host, port, kind] {
    pending->result = sys::Resolve(host, port, kind, /*numericOnly=*/false, /*passive=*/false);
    pending->done.Fire();
  });
  WaitAny({&pending->done.AsToken(), &tok}, deadline);
  if (pending->done.Fired()) {
    if (!pending->result) return fail(wrap("lookup " + host, pending->result.error()));
    return pending->result;
  }
  if (Error err = tok.Err()) return fail(wrap("lookup " + host, err));
  return fail(wrap("lookup " + host, ErrTimeout));
}

Result<std::pair<std::string, std::string>> splitAddress(std::string_view hostPort) {
  auto hp = SplitHostPort(hostPort);
  if (!hp) return hp;
  std::string& port = hp->second;
  // No port means port 0. (push_back: assigning "0" trips a GCC 12 -Wrestrict false alarm.)
  if (port.empty()) port.push_back('0');
  bool digits = !port.empty() && port.size() <= 5 &&
                std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoi(port) > 65535) return fail("address " + port + ": invalid port");
  return hp;
}

}  // namespace quarlo::net
