// Who may use the window's bridge. No long-lived secret ever travels where
// another program could read it (a command line, a cookie every 127.0.0.1
// page receives): the start address carries a ticket that is good once and
// for a few seconds; the page trades it for a session token that it keeps to
// itself and sends as a request header. The event stream, which a browser
// opens without custom headers, gets a ticket of its own for each opening.
//
// A ticket presented twice means someone else saw it: the second use is
// refused, and the session the first use made is ended as well, so whoever
// raced the window to it loses what it won.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace quarlo::app {

// 64 lower-case hex characters from the system's random source.
std::string NewSecret();

// A ticket was presented a second time. Recognised by identity.
extern const Error ErrTicketReused;
// A ticket was presented after its lifetime. Recognised by identity.
extern const Error ErrTicketExpired;

class BridgeAuth {
 public:
  struct Options {
    Duration ticketLifetime = 20s;
    size_t maxSessions = 8;  // beyond this the oldest session ends
    size_t maxTickets = 64;  // tickets kept (used ones too, to notice a replay)
    // Empty: the steady clock.
    std::function<SteadyClock::time_point()> now;
  };

  BridgeAuth() : BridgeAuth(Options{}) {}
  explicit BridgeAuth(Options opts);

  // A ticket for the start address; lifetime zero means the default.
  std::string NewStartTicket(Duration lifetime = Duration::zero());
  // Trades a start ticket for a new session token.
  Result<std::string> Redeem(std::string_view ticket);

  // A session made without a ticket, for a host that hands it to the page
  // itself.
  std::string NewSession();
  bool ValidSession(std::string_view token) const;

  // A ticket for one opening of the event stream by `session`.
  Result<std::string> NewEventsTicket(std::string_view session);
  // Empty when `ticket` is a live events ticket of a live session; it is
  // then used up.
  Error UseEventsTicket(std::string_view ticket);

 private:
  enum class Kind { Start, Events };
  struct Ticket {
    std::string value;
    Kind kind;
    SteadyClock::time_point expires;
    bool used = false;
    std::string session;  // Start: the one it was traded for; Events: its owner
  };

  SteadyClock::time_point Now() const;
  std::string AddTicketLocked(Kind kind, Duration lifetime, std::string session);
  std::string AddSessionLocked();
  void EndSessionLocked(std::string_view token);
  bool ValidSessionLocked(std::string_view token) const;
  // Marks the ticket used; an error when it is unknown, of another kind,
  // expired or used already (then whatever it made is ended too).
  Result<Ticket*> TakeLocked(std::string_view value, Kind kind);

  const Options opts_;
  mutable std::mutex mu;
  std::vector<Ticket> tickets_;       // oldest first
  std::vector<std::string> sessions_;  // oldest first
};

}  // namespace quarlo::app
