// Rules of the watchers of a running engine (engine_watchers.cpp).
#pragma once

#include "vpn/connection.h"
#include "vpn/singbox/clash_api.h"

namespace quarlo::vpn::singbox {

// Consecutive failed reads of the control API: the limit-th failure in a
// row declares the API silent; a good read starts the count again.
class PollFailures {
 public:
  explicit PollFailures(int limit) : limit_(limit > 0 ? limit : 1) {}
  // Counts one failed read; true when this one reached the limit.
  bool Failed() { return ++count_ >= limit_; }
  void Succeeded() { count_ = 0; }

 private:
  int limit_;
  int count_ = 0;
};

// Copies the figures a read reported into `t`; a figure of -1 (not
// reported) leaves the stored one as it is. True when any figure came.
bool ApplyTrafficFigures(TrafficStats& t, const ClashTrafficStats& s);

}  // namespace quarlo::vpn::singbox
