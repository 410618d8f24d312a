/*
 * Keeps start tickets, events tickets and session tokens under mu, in vectors ordered oldest first
 * and trimmed from the front when full. A start ticket is redeemed once for a new session, and an
 * events ticket is made for a live session and used once. TakeLocked does the shared check for
 * both kinds and marks a ticket used before it looks at the expiry.
 */
#include "app/bridge/bridge_auth.h"

#include <algorithm>
#include <random>

#include "app/bridge/http.h"

namespace quarlo::app {

const Error ErrTicketReused("ticket used twice");
const Error ErrTicketExpired("ticket expired");

std::string NewSecret() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  // Eight 32-bit words, each written as eight hex digits with the low nibble first, give 64
  // characters.
  for (int i = 0; i < 8; ++i) {
    uint32_t word = rd();
    for (int j = 0; j < 8; ++j) {
      out += kHex[word & 0xf];
      word >>= 4;
    }
  }
  return out;
}

BridgeAuth::BridgeAuth(Options opts) : opts_(std::move(opts)) {}

SteadyClock::time_point BridgeAuth::Now() const { return opts_.now ? opts_.now() : SteadyClock::now(); }

std::string BridgeAuth::AddTicketLocked(Kind kind, Duration lifetime, std::string session) {
  // A zero or negative lifetime falls back to the configured ticketLifetime.
  if (lifetime <= Duration::zero()) lifetime = opts_.ticketLifetime;
  // Only the page and the shell make tickets, so dropping the oldest never
  // takes one still waiting for its use in practice; used ones are kept as
  // long as there is room, to tell a replay from a guess.
  if (tickets_.size() >= opts_.maxTickets) tickets_.erase(tickets_.begin());
  std::string value = NewSecret();
  tickets_.push_back(Ticket{value, kind, Now() + lifetime, false, std::move(session)});
  return value;
}

std::string BridgeAuth::AddSessionLocked() {
  // At the limit, the oldest session is ended to make room for the new one.
  if (sessions_.size() >= opts_.maxSessions) sessions_.erase(sessions_.begin());
  sessions_.push_back(NewSecret());
  return sessions_.back();
}

void BridgeAuth::EndSessionLocked(std::string_view token) {
  std::erase_if(sessions_, [&](const std::string& s) { return ConstantTimeEqual(s, token); });
}

bool BridgeAuth::ValidSessionLocked(std::string_view token) const {
  bool found = false;
  // No early exit: the time taken says nothing about which token matched.
  for (const auto& s : sessions_) found |= ConstantTimeEqual(s, token);
  // An empty token is refused even if it compared equal to a stored one.
  return found && !token.empty();
}

Result<BridgeAuth::Ticket*> BridgeAuth::TakeLocked(std::string_view value, Kind kind) {
  Ticket* match = nullptr;
  // Every ticket is compared, and the last equal one is kept.
  for (auto& t : tickets_) {
    if (ConstantTimeEqual(t.value, value)) match = &t;
  }
  // An unknown value, an empty one and one of the other kind all get the same text, so the answer
  // does not tell them apart.
  if (!match || value.empty() || match->kind != kind) return Fail("unknown ticket");
  if (match->used) {
    // Only a start ticket that was already redeemed has a session to end; a replayed events ticket
    // is refused without ending its owner's session.
    if (match->kind == Kind::Start && !match->session.empty()) EndSessionLocked(match->session);
    return Fail(ErrTicketReused);
  }
  // The ticket is marked used before the expiry check, so an expired ticket presented again
  // reports reuse rather than expiry.
  match->used = true;
  if (Now() > match->expires) return Fail(ErrTicketExpired);
  return match;
}

std::string BridgeAuth::NewStartTicket(Duration lifetime) {
  std::lock_guard lock(mu);
  return AddTicketLocked(Kind::Start, lifetime, "");
}

Result<std::string> BridgeAuth::Redeem(std::string_view ticket) {
  std::lock_guard lock(mu);
  auto t = TakeLocked(ticket, Kind::Start);
  if (!t) return Fail(t.error());
  (*t)->session = AddSessionLocked();
  return (*t)->session;
}

std::string BridgeAuth::NewSession() {
  std::lock_guard lock(mu);
  return AddSessionLocked();
}

bool BridgeAuth::ValidSession(std::string_view token) const {
  std::lock_guard lock(mu);
  return ValidSessionLocked(token);
}

Result<std::string> BridgeAuth::NewEventsTicket(std::string_view session) {
  std::lock_guard lock(mu);
  if (!ValidSessionLocked(session)) return Fail("unknown session");
  // A zero lifetime means the default, and the session is recorded as the ticket's owner.
  return AddTicketLocked(Kind::Events, Duration::zero(), std::string(session));
}

Error BridgeAuth::UseEventsTicket(std::string_view ticket) {
  std::lock_guard lock(mu);
  auto t = TakeLocked(ticket, Kind::Events);
  if (!t) return t.error();
  // If the owner's session has ended, by eviction or by a replayed start ticket, the ticket is
  // used up and still refused.
  if (!ValidSessionLocked((*t)->session)) return Error("session ended");
  return {};
}

}  // namespace quarlo::app
