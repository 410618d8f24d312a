// One running copy of the program per user session. The first copy claims
// the name and listens; a later copy finds the claim, tells the first one
// about its launch and steps back. A copy started only to end the running
// one (an installer replacing the program) asks it to quit instead. Windows: a named mutex plus a named event
// in the session's namespace. Linux: a lock file and a local socket in the
// user's runtime folder.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/duration.h"
#include "base/error.h"

namespace quarlo::platform {

struct SingleInstanceOptions {
  std::string id;  // "com.quarlotun.client"
  // Linux: the folder holding the lock and the socket. Empty: $XDG_RUNTIME_DIR,
  // else an owner-only folder under the temporary folder. Unused on Windows.
  std::string dir;
  // Called in the claiming copy (on the claim's thread) when another copy
  // asks it to quit. Empty: such requests are ignored.
  std::function<void()> onQuit = nullptr;
};

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;

  // Claims `opts.id` for this process. While the returned object lives, every
  // later claim of the same id calls `onSecondLaunch` here (on a thread of
  // the object's own) and gets nullptr: that copy should end. An error means
  // the claim could not be checked at all.
  static Result<std::unique_ptr<SingleInstance>> Claim(const SingleInstanceOptions& opts,
                                                       std::function<void()> onSecondLaunch);

  // Asks the copy holding the claim to quit and waits until it has given the
  // claim up. True when a copy was running and has quit, false when none was
  // running; an error when it could not be asked or was still running after
  // `patience`.
  static Result<bool> RequestQuit(const SingleInstanceOptions& opts, Duration patience);
};

}  // namespace quarlo::platform
