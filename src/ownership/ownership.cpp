/*
 * Moves the daemon's ownership from phase to phase as a plain state machine, then wraps it with
 * locking and waking. The functions on an OwnershipState work from the clock readings they are
 * given; their OwnershipShared namesakes take the mutex, turn a poisoned mark into an error and
 * call them. Deadlines have no timer here: claiming, issuing and releasing apply the due ones
 * first, as does observe_ownership in a pass that is not stopping. Changes reach the main loop as
 * a byte in the wake pair, which observe_ownership drains under the same mutex before it looks at
 * the state.
 */
#include "ownership/ownership.h"

#include <sys/socket.h>

#include <cerrno>

#include "base/debug_text.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/token_compare.h"
#include "base/unix_socket.h"

namespace brindlex {

namespace {

using namespace ownership_phase;

// Bytes taken per recv; it bounds one call, not the drain, which loops until the socket is empty.
constexpr std::size_t wake_drain_size = 64;
constexpr char wake_byte = 0x01;

bool reached(MonotonicClock::time_point deadline, MonotonicClock::time_point now) { return deadline <= now; }

// (wall seconds + ttl seconds) x 1000 + wall nanoseconds / 10^6 + ttl
// nanoseconds / 10^6: the issue time in whole milliseconds plus the ttl.
Result<std::uint64_t> expiry_millis(WallClock::time_point wall_now, std::chrono::nanoseconds ttl) {
  const auto since_epoch = wall_now.time_since_epoch();
  // A negative count would wrap to a huge value in the unsigned cast below.
  if (since_epoch < std::chrono::nanoseconds::zero()) return fail("system clock is before the Unix epoch");
  const auto wall_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch);
  const auto wall_s = std::chrono::duration_cast<std::chrono::seconds>(wall_ns);
  const auto ttl_s = std::chrono::duration_cast<std::chrono::seconds>(ttl);
  const auto millis = [](std::chrono::nanoseconds part) { return static_cast<std::uint64_t>(part.count() / 1000000); };
  // Wall 10.7 s and ttl 120 s give (10 + 120) * 1000 + 700 + 0 = 130700. The two fractions are cut
  // to milliseconds separately, so 0.6 ms in each adds 0, not 1.
  return static_cast<std::uint64_t>(wall_s.count() + ttl_s.count()) * 1000 + millis(wall_ns - wall_s) +
         millis(ttl - ttl_s);
}

std::string debug_instant(MonotonicClock::time_point instant) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch()).count();
  return cat("Instant { tv_sec: ", since / 1000000000, ", tv_nsec: ", since % 1000000000, " }");
}

// Empties the wake socket; whether any byte was waiting.
bool drain_wake(const WakeSocketPair& wake) {
  bool drained = false;
  char buffer[wake_drain_size];
  // Several wakes collapse into one true. The loop ends because the read end is non-blocking: an
  // empty socket answers EAGAIN instead of waiting.
  for (;;) {
    const ssize_t got = ::recv(wake.read_end.get(), buffer, sizeof buffer, 0);
    if (got > 0) {
      drained = true;
      continue;
    }
    // End of stream is tested before errno, which recv sets only on failure and which could be
    // stale here.
    if (got == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return drained;
    if (errno == EINTR) continue;
    print_error_line(cat("brindlex-pty wake drain failed: ", Error::from_errno(errno).to_string()));
    return drained;
  }
}

// Why a claim presenting `ticket` is refused in `phase`; none when it is
// granted. A claim with the pending ticket while the owner is still
// connected is granted too: it supersedes that owner's connection.
std::optional<std::string_view> claim_refusal(const OwnershipPhase& phase, const std::optional<std::string>& ticket) {
  auto presents = [&](const HandoffTicket& pending) { return ticket && tokens_equal(*ticket, pending.ticket); };
  if (std::holds_alternative<AwaitingOwner>(phase)) {
    // No ticket can have been issued before the first claim, so presenting one is refused even
    // though the daemon is free.
    return ticket ? std::optional(invalid_ticket_text) : std::nullopt;
  }
  if (const auto* owned = std::get_if<Owned>(&phase)) {
    // A wrong ticket gets the same answer as none while an owner is connected.
    return owned->ticket && presents(*owned->ticket) ? std::nullopt : std::optional(live_owner_text);
  }
  if (const auto* pending = std::get_if<HandoffPending>(&phase)) {
    return presents(pending->ticket) ? std::nullopt : std::optional(invalid_ticket_text);
  }
  // Closed is the one phase left, and no ticket reopens it.
  return ownership_closed_text;
}

}  // namespace

OwnershipState initial_ownership_state(MonotonicClock::time_point started) {
  return OwnershipState{AwaitingOwner{started + owner_claim_timeout}, handoff_ttl, 0};
}

void expire_ownership(OwnershipState& state, MonotonicClock::time_point now) {
  if (auto* awaiting = std::get_if<AwaitingOwner>(&state.phase); awaiting && reached(awaiting->deadline, now)) {
    state.phase = Closed{};
  } else if (auto* owned = std::get_if<Owned>(&state.phase);
             owned && owned->ticket && reached(owned->ticket->deadline, now)) {
    // The owner outlives its ticket: the phase stays Owned and a later request can make a new one.
    owned->ticket.reset();
  } else if (auto* pending = std::get_if<HandoffPending>(&state.phase);
             pending && reached(pending->ticket.deadline, now)) {
    state.phase = Closed{};
  }
}

Result<std::uint64_t> claim_ownership(OwnershipState& state, const std::optional<std::string>& ticket,
                                      MonotonicClock::time_point now) {
  // With a ticket issued at 10 s and a ttl of 120 s, a claim at exactly 130 s in HandoffPending
  // finds Closed and is refused, even with the right ticket.
  expire_ownership(state, now);
  if (std::optional<std::string_view> refusal = claim_refusal(state.phase, ticket)) {
    return fail(std::string(*refusal));
  }
  // Replacing the phase discards the ticket just used, so it works once. The raised generation is
  // what supersedes the previous owner: after 1 becomes 2, a release by 1 changes nothing.
  state.phase = Owned{};
  return ++state.generation;
}

Result<HandoffTicket> issue_handoff_ticket(OwnershipState& state, std::uint64_t generation,
                                           MonotonicClock::time_point now, WallClock::time_point wall_now) {
  // Computed first, so a wall clock error returns before the state is touched.
  ASSIGN_OR_RETURN(std::uint64_t expires_at, expiry_millis(wall_now, state.handoff_ttl));
  expire_ownership(state, now);
  auto* owned = std::get_if<Owned>(&state.phase);
  if (state.generation != generation || owned == nullptr) return fail(std::string(handoff_needs_owner_text));
  // Asking again returns the same ticket with its first deadline; it does not extend it.
  if (!owned->ticket) {
    owned->ticket = HandoffTicket{random_hex128(), now + state.handoff_ttl, expires_at};
  }
  return *owned->ticket;
}

void release_ownership(OwnershipState& state, std::uint64_t generation, MonotonicClock::time_point now) {
  if (!is_current_owner(state, generation)) return;
  expire_ownership(state, now);
  // Cannot throw: the check above established Owned, and expiry drops a ticket without leaving
  // that phase.
  auto& owned = std::get<Owned>(state.phase);
  if (owned.ticket) {
    // The ticket is moved into the new phase object before the assignment destroys the Owned that
    // held it.
    state.phase = HandoffPending{std::move(*owned.ticket)};
  } else {
    state.phase = Closed{};
  }
}

bool is_current_owner(const OwnershipState& state, std::uint64_t generation) {
  // The generation alone is not enough, since HandoffPending and Closed keep the number of the
  // last owner.
  return state.generation == generation && std::holds_alternative<Owned>(state.phase);
}

Snapshot snapshot_of(const OwnershipState& state) {
  // The phase number is the position in the variant, so reordering its alternatives would break
  // closed_phase_index.
  Snapshot snapshot{static_cast<unsigned>(state.phase.index()), state.generation, std::nullopt};
  if (const auto* awaiting = std::get_if<AwaitingOwner>(&state.phase)) {
    snapshot.deadline = awaiting->deadline;
  } else if (const auto* owned = std::get_if<Owned>(&state.phase); owned && owned->ticket) {
    snapshot.deadline = owned->ticket->deadline;
  } else if (const auto* pending = std::get_if<HandoffPending>(&state.phase)) {
    snapshot.deadline = pending->ticket.deadline;
  }
  return snapshot;
}

std::string debug_snapshot(const Snapshot& snapshot) {
  return cat("Snapshot { phase: ", snapshot.phase, ", generation: ", snapshot.generation,
             ", deadline: ", snapshot.deadline ? cat("Some(", debug_instant(*snapshot.deadline), ")") : "None", " }");
}

Result<WakeSocketPair> make_wake_socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return fail(Error::from_errno(errno));
  WakeSocketPair pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (const UniqueFd* end : {&pair.read_end, &pair.write_end}) {
    RETURN_IF_ERROR(set_blocking(end->get(), false));
  }
  return pair;
}

void wake_server(const OwnershipShared& shared) {
  for (;;) {
    if (::send(shared.wake.write_end.get(), &wake_byte, 1, MSG_NOSIGNAL) >= 0) return;
    if (errno == EINTR) continue;
    // Unread bytes already make the read end readable, so dropping this one loses no wake.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    print_error_line(cat("brindlex-pty wake failed: ", Error::from_errno(errno).to_string()));
    return;
  }
}

void request_stop(OwnershipShared& shared) {
  auto guard = shared.state.lock();  // a poisoned mark cannot keep the daemon from stopping
  // Stored before the wake and under the mutex, so a pass that drains this byte also sees the
  // flag.
  shared.stopping.store(true);
  wake_server(shared);
}

Result<HandoffTicket> issue_handoff_ticket(OwnershipShared& shared, std::uint64_t generation) {
  // Read before waiting for the mutex, so with a steady wall clock a new ticket's expires_at does
  // not fall later than its deadline.
  const WallClock::time_point wall_now = WallClock::now();
  auto guard = shared.state.lock();
  if (guard.poisoned()) return fail(std::string(ownership_poisoned_text));
  Result<HandoffTicket> ticket = issue_handoff_ticket(*guard, generation, MonotonicClock::now(), wall_now);
  // Sent even when the call failed, because expiry may have changed the state before the refusal.
  wake_server(shared);
  return ticket;
}

Result<void> release_ownership(OwnershipShared& shared, std::uint64_t generation) {
  auto guard = shared.state.lock();
  if (guard.poisoned()) return fail(std::string(ownership_poisoned_text));
  release_ownership(*guard, generation, MonotonicClock::now());
  wake_server(shared);
  return {};
}

Result<bool> is_current_owner(OwnershipShared& shared, std::uint64_t generation) {
  auto guard = shared.state.lock();
  if (guard.poisoned()) return fail(std::string(ownership_poisoned_text));
  return is_current_owner(*guard, generation);
}

Result<OwnershipPass> observe_ownership(OwnershipShared& shared, MonotonicClock::time_point now) {
  auto guard = shared.state.lock();
  if (guard.poisoned()) return fail(std::string(ownership_poisoned_text));
  OwnershipPass pass;
  // Draining before the snapshot, under the mutex, means a change made by the wrappers is either
  // in this snapshot or leaves a byte for the next pass.
  pass.wake_drained = drain_wake(shared.wake);
  pass.current = snapshot_of(*guard);
  pass.stopping = shared.stopping.load();
  if (!pass.stopping) expire_ownership(*guard, now);
  pass.after = snapshot_of(*guard);
  return pass;
}

std::optional<std::string> missed_wake_line(const OwnershipPass& pass, const Snapshot& previous, bool timed_out) {
  // Compares `current`, not `after`, so a deadline applied in this very pass is not reported as a
  // missed wake.
  if (!timed_out || pass.wake_drained || (!pass.stopping && pass.current == previous)) return std::nullopt;
  return cat("brindlex-pty missed wake (stopping=", debug_bool(pass.stopping), ", ", debug_snapshot(previous), " -> ",
             debug_snapshot(pass.current), "); acted on via safety net");
}

}  // namespace brindlex
