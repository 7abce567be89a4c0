// Who owns the daemon. A daemon lives for one owner connection: it waits 5 s
// for the first claim, stops when its owner leaves, and lets a successor
// take over with a handoff ticket that the owner asked for (valid 120 s from
// its issue). This header holds the state with every transition of it, the
// wake channel to the main loop, the `stopping` flag, and what the main
// loop reads from them in each pass; owner_connection.h serves the owner's
// requests on top of it.
//
// One OwnershipShared exists per daemon, shared (std::shared_ptr) by the
// main loop and every connection thread. Its state is touched only under
// its mutex, each holder keeping it for a few steps and never across a read
// or write of a client, a registry call or a join. The functions on an
// OwnershipState take the clocks as arguments and expect the caller to hold
// the mutex; the functions on OwnershipShared lock, read the clocks, and
// wake the main loop after every change.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/poison_lock.h"
#include "base/unique_fd.h"

namespace brindlex {

using MonotonicClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

inline constexpr std::chrono::seconds owner_claim_timeout{5};
inline constexpr std::chrono::seconds handoff_ttl{120};

// Texts of the ownership rules; each is the whole message of an error
// answer or an error value.
inline constexpr std::string_view instance_mismatch_text = "daemon instance_id mismatch";
inline constexpr std::string_view daemon_stopping_text = "daemon is stopping";
inline constexpr std::string_view invalid_ticket_text = "invalid handoff ticket";
inline constexpr std::string_view live_owner_text = "daemon already has a live owner";
inline constexpr std::string_view ownership_closed_text = "daemon ownership deadline expired or daemon is stopping";
inline constexpr std::string_view superseded_text = "owner connection has been superseded";
inline constexpr std::string_view owner_requests_text = "owner connection only accepts prepare_handoff or shutdown";
inline constexpr std::string_view handoff_needs_owner_text = "handoff requires the owner connection";
inline constexpr std::string_view ownership_poisoned_text = "ownership lock poisoned";
inline constexpr std::string_view authentication_failed_text = "authentication failed";

struct HandoffTicket {
  std::string ticket;                   // 32 lowercase hexadecimal digits
  MonotonicClock::time_point deadline;  // issue + handoff_ttl; the only time the daemon acts on
  std::uint64_t expires_at = 0;         // wall-clock milliseconds since the Unix epoch, for the client
  friend bool operator==(const HandoffTicket&, const HandoffTicket&) = default;
};

namespace ownership_phase {
// No owner has claimed the daemon yet.
struct AwaitingOwner {
  MonotonicClock::time_point deadline;
  friend bool operator==(const AwaitingOwner&, const AwaitingOwner&) = default;
};
// An owner connection holds the daemon, perhaps with a ticket pending.
struct Owned {
  std::optional<HandoffTicket> ticket;
  friend bool operator==(const Owned&, const Owned&) = default;
};
// The owner left with a ticket pending; waiting for the successor.
struct HandoffPending {
  HandoffTicket ticket;
  friend bool operator==(const HandoffPending&, const HandoffPending&) = default;
};
// No owner and none expected: the main loop stops the daemon. Final.
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};
}  // namespace ownership_phase

// The index of a phase is what the main loop's Snapshot shows.
using OwnershipPhase = std::variant<ownership_phase::AwaitingOwner, ownership_phase::Owned,
                                    ownership_phase::HandoffPending, ownership_phase::Closed>;
inline constexpr unsigned closed_phase_index = 3;

struct OwnershipState {
  OwnershipPhase phase;
  std::chrono::nanoseconds handoff_ttl = ::brindlex::handoff_ttl;
  // Raised by 1 at every successful claim; an owner connection is known
  // only by the generation its claim produced.
  std::uint64_t generation = 0;
  friend bool operator==(const OwnershipState&, const OwnershipState&) = default;
};

// AwaitingOwner until `started` + 5 s, generation 0.
OwnershipState initial_ownership_state(MonotonicClock::time_point started);

// --- Transitions of the state; the caller holds the mutex. A deadline
// counts as reached when it is not after `now`.

// AwaitingOwner and HandoffPending whose deadline is reached become Closed;
// a reached ticket of Owned is dropped.
void expire_ownership(OwnershipState& state, MonotonicClock::time_point now);

// A claim with `ticket` (compared exactly) at `now`, deadlines applied
// first: the new owner generation, or the refusal's text as the error
// (nothing then changes).
Result<std::uint64_t> claim_ownership(OwnershipState& state, const std::optional<std::string>& ticket,
                                      MonotonicClock::time_point now);

// The owner's ticket, made when none is pending (deadline `now` +
// handoff_ttl, expires_at from `wall_now`), else the pending one unchanged.
// Fails when `generation` is not the current owner ("handoff requires the
// owner connection") or the wall clock is before the Unix epoch.
Result<HandoffTicket> issue_handoff_ticket(OwnershipState& state, std::uint64_t generation,
                                           MonotonicClock::time_point now, WallClock::time_point wall_now);

// The end of owner connection `generation`: if it is the current owner, a
// pending ticket moves to HandoffPending unchanged, else the phase becomes
// Closed. A superseded connection changes nothing.
void release_ownership(OwnershipState& state, std::uint64_t generation, MonotonicClock::time_point now);

bool is_current_owner(const OwnershipState& state, std::uint64_t generation);

// --- The main loop's view of the state.

struct Snapshot {
  unsigned phase = 0;
  std::uint64_t generation = 0;
  // AwaitingOwner: its deadline; Owned: the pending ticket's, if any;
  // HandoffPending: the ticket's; Closed: none.
  std::optional<MonotonicClock::time_point> deadline;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

Snapshot snapshot_of(const OwnershipState& state);

// "Snapshot { phase: 1, generation: 2, deadline: Some(Instant { tv_sec: 5,
// tv_nsec: 7 }) }", the deadline in seconds and nanoseconds of the
// monotonic clock; "deadline: None" without one.
std::string debug_snapshot(const Snapshot& snapshot);

// --- The shared record.

// A connected pair of Unix stream sockets, both close-on-exec and
// non-blocking: a byte on the write end wakes the main loop's poll.
struct WakeSocketPair {
  UniqueFd read_end;
  UniqueFd write_end;
};

// The system's error when the pair cannot be made.
Result<WakeSocketPair> make_wake_socket_pair();

struct OwnershipShared {
  OwnershipShared(WakeSocketPair wake_pair, MonotonicClock::time_point started)
      : wake(std::move(wake_pair)), state(initial_ownership_state(started)) {}

  WakeSocketPair wake;
  PoisonMutex<OwnershipState> state;
  // Set, never cleared, by request_stop under the mutex; read under it by
  // the main loop and without it by connection threads, whose decisions
  // may therefore lag by one request or event.
  std::atomic<bool> stopping{false};
};

// Sends the wake byte. Never blocks: a full socket buffer means a wake is
// pending anyway; any other failure prints "brindlex-pty wake failed:
// {error}" and is otherwise ignored. With or without the mutex held.
void wake_server(const OwnershipShared& shared);

// Sets `stopping` and wakes the loop; works on a poisoned mutex too.
void request_stop(OwnershipShared& shared);

// The wrappers of the transitions above for connection threads: lock (a
// poisoned mark fails with "ownership lock poisoned" and changes nothing),
// read the clocks, apply, wake, unlock.
Result<HandoffTicket> issue_handoff_ticket(OwnershipShared& shared, std::uint64_t generation);
Result<void> release_ownership(OwnershipShared& shared, std::uint64_t generation);
Result<bool> is_current_owner(OwnershipShared& shared, std::uint64_t generation);

// What the main loop learns at the start of each pass.
struct OwnershipPass {
  bool wake_drained = false;  // a wake byte was waiting
  bool stopping = false;
  Snapshot current;  // before any deadline was applied
  Snapshot after;    // after the deadlines at `now`; `current` when stopping
  // The daemon must shut down: stopping, or no owner any more.
  bool shut_down() const { return stopping || after.phase == closed_phase_index; }
};

// The steps of a pass under the mutex: drain the wake socket (a failure
// prints "brindlex-pty wake drain failed: {error}"), take the Snapshot,
// read `stopping` and, unless it is set, apply the deadlines at `now`.
// Fails with "ownership lock poisoned". Main thread only.
Result<OwnershipPass> observe_ownership(OwnershipShared& shared, MonotonicClock::time_point now);

// The line that reports a change the previous poll slept through: "brindlex-pty
// missed wake (stopping={stopping}, {previous} -> {current}); acted on via
// safety net", when that poll timed out, no wake was drained, and the
// daemon is stopping or its state differs from `previous`; else none.
std::optional<std::string> missed_wake_line(const OwnershipPass& pass, const Snapshot& previous, bool timed_out);

}  // namespace brindlex
