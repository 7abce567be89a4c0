/*
 * Tests the rules of ownership first on plain state values with made-up times, then on the shared
 * state with its lock, stop flag and wake sockets. A state moves from waiting for an owner to
 * owned, from there to a pending handoff or closed, and a claim with the pending ticket makes it
 * owned again. Functions on a bare state are given the time, so deadlines can be checked to the
 * nanosecond. Changes made through the shared state also send a wake, which the server's loop
 * drains in an ownership pass that applies the deadlines.
 */
#include "ownership/ownership.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <stdexcept>

namespace brindlex {
namespace {

using namespace std::chrono_literals;
using namespace ownership_phase;

// Fixed start times for both clocks let deadlines be compared exactly. Deadlines use the monotonic
// clock, and the wall clock serves only for the expiry time given to clients.
const MonotonicClock::time_point t0 = MonotonicClock::time_point(1000s);
const WallClock::time_point wall0 = WallClock::time_point(1700000000s);
const std::string ticket_text = "0123456789abcdef0123456789abcdef";

HandoffTicket ticket_at(MonotonicClock::time_point issued) {
  // The expiry is that of a ticket issued at `wall0`: (1700000000 + 120) * 1000 milliseconds. It
  // stays the same whatever `issued` is.
  return HandoffTicket{ticket_text, issued + handoff_ttl, 1700000120000};
}

OwnershipState with_phase(OwnershipPhase phase, std::uint64_t generation = 1) {
  // Starting from the initial state keeps its ticket lifetime; only the phase and generation are
  // replaced.
  OwnershipState state = initial_ownership_state(t0);
  state.phase = std::move(phase);
  state.generation = generation;
  return state;
}

// This state has generation 0, as nobody has claimed it yet, while the four below default to
// generation 1.
OwnershipState awaiting() { return initial_ownership_state(t0); }
OwnershipState owned() { return with_phase(Owned{}); }
OwnershipState owned_with_ticket() { return with_phase(Owned{ticket_at(t0)}); }
OwnershipState pending() { return with_phase(HandoffPending{ticket_at(t0)}); }
OwnershipState closed() { return with_phase(Closed{}); }

TEST(OwnershipStateTest, StartsAwaitingAnOwnerForFiveSeconds) {
  const OwnershipState state = initial_ownership_state(t0);
  EXPECT_EQ(state.phase, OwnershipPhase(AwaitingOwner{t0 + 5s}));
  EXPECT_EQ(state.generation, 0u);
  EXPECT_EQ(state.handoff_ttl, 120s);
}

// A deadline counts as reached at its exact time: a waiting state survives 5 s less 1 ns and
// closes at 5 s. A ticket that runs out under a live owner costs only the ticket, but in a pending
// handoff it closes the state.
TEST(OwnershipStateTest, DeadlinesCloseOrDropTheTicketWhenReached) {
  struct Case {
    const char* name;
    OwnershipState state;
    MonotonicClock::duration at;  // after t0
    OwnershipPhase phase;
  };
  const Case cases[] = {
      {"awaiting, before", awaiting(), 5s - 1ns, AwaitingOwner{t0 + 5s}},
      {"awaiting, at", awaiting(), 5s, Closed{}},
      {"owned with ticket, before", owned_with_ticket(), 120s - 1ns, Owned{ticket_at(t0)}},
      {"owned with ticket, at", owned_with_ticket(), 120s, Owned{}},
      {"owned, much later", owned(), 1000s, Owned{}},
      {"pending, before", pending(), 120s - 1ns, HandoffPending{ticket_at(t0)}},
      {"pending, after", pending(), 121s, Closed{}},
      {"closed", closed(), 1000s, Closed{}},
  };
  for (const Case& c : cases) {
    OwnershipState state = c.state;
    expire_ownership(state, t0 + c.at);
    EXPECT_EQ(state.phase, c.phase) << c.name;
    EXPECT_EQ(state.generation, c.state.generation) << c.name;
  }
}

TEST(OwnershipStateTest, ClaimsFollowThePhaseAndTheTicket) {
  const std::optional<std::string> none;
  const std::optional<std::string> right = ticket_text;
  // Same length as the right ticket and different only in its first character.
  const std::optional<std::string> wrong = std::string("f123456789abcdef0123456789abcdef");
  struct Case {
    const char* name;
    OwnershipState state;
    std::optional<std::string> ticket;
    MonotonicClock::duration at;
    std::string outcome;  // the new generation, or the refusal
  };
  // Deadlines are applied before the ticket is looked at. At 120 s a pending handoff is already
  // closed, so even the right ticket gets the deadline refusal, and a live owner's ticket is gone,
  // so the claim meets a live owner.
  const Case cases[] = {
      {"awaiting, no ticket", awaiting(), none, 1s, "1"},
      {"awaiting, a ticket", awaiting(), right, 1s, "invalid handoff ticket"},
      {"awaiting, too late", awaiting(), none, 5s, "daemon ownership deadline expired or daemon is stopping"},
      {"owned, no ticket", owned(), none, 1s, "daemon already has a live owner"},
      {"owned, none pending", owned(), right, 1s, "daemon already has a live owner"},
      {"owned, the pending ticket", owned_with_ticket(), right, 1s, "2"},
      {"owned, another ticket", owned_with_ticket(), wrong, 1s, "daemon already has a live owner"},
      {"owned, the ticket run out", owned_with_ticket(), right, 120s, "daemon already has a live owner"},
      {"pending, the ticket", pending(), right, 119s, "2"},
      {"pending, no ticket", pending(), none, 1s, "invalid handoff ticket"},
      {"pending, another ticket", pending(), wrong, 1s, "invalid handoff ticket"},
      {"pending, too late", pending(), right, 120s, "daemon ownership deadline expired or daemon is stopping"},
      {"closed", closed(), none, 1s, "daemon ownership deadline expired or daemon is stopping"},
  };
  for (const Case& c : cases) {
    OwnershipState state = c.state;
    // A refused claim may still apply a deadline, so the state is compared with a copy that has
    // only been expired to the same time.
    OwnershipState expired = c.state;
    expire_ownership(expired, t0 + c.at);
    auto claim = claim_ownership(state, c.ticket, t0 + c.at);
    EXPECT_EQ(claim ? std::to_string(*claim) : claim.error().to_string(), c.outcome) << c.name;
    if (claim) {
      // The new owner starts without a ticket, so the one just used cannot serve a second claim.
      EXPECT_EQ(state, with_phase(Owned{}, *claim)) << c.name;
    } else {
      EXPECT_EQ(state, expired) << c.name << ": a refusal changes nothing but the deadlines";
    }
  }
}

TEST(OwnershipStateTest, TicketIsRepeatedWhileValidThenRenewed) {
  OwnershipState state = owned();
  // The 123456789 ns past the second are cut to 123 ms, which gives 1700000000123 + 120000 =
  // 1700000120123.
  const HandoffTicket first = issue_handoff_ticket(state, 1, t0, wall0 + 123456789ns).value();
  EXPECT_EQ(first.ticket.size(), 32u);
  EXPECT_EQ(first.ticket.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first.deadline, t0 + 120s);
  EXPECT_EQ(first.expires_at, 1700000120123u);
  EXPECT_EQ(state.phase, OwnershipPhase(Owned{first}));

  // One second before the deadline the same ticket comes back with its old deadline and expiry,
  // although the call passes later times; asking again does not extend it.
  EXPECT_EQ(issue_handoff_ticket(state, 1, t0 + 119s, wall0 + 119s).value(), first);
  // At the deadline itself a new ticket is made, and its lifetime is counted from this call: 120 s
  // + 120 s = 240 s.
  const HandoffTicket renewed = issue_handoff_ticket(state, 1, t0 + 120s, wall0 + 120s).value();
  EXPECT_NE(renewed.ticket, first.ticket);
  EXPECT_EQ(renewed.deadline, t0 + 240s);
  EXPECT_EQ(renewed.expires_at, 1700000240000u);
}

TEST(OwnershipStateTest, ExpiryAddsWholeMillisecondsOfIssueTimeAndLifetime) {
  OwnershipState state = owned();
  // This lifetime is 1500.5 ms, so the sum is 999 + 1500 = 2499 ms. Adding before cutting would
  // give 2500.
  state.handoff_ttl = 1500500000ns;
  // 999.999999 ms + 500.5 ms: each part is cut to whole milliseconds first.
  EXPECT_EQ(issue_handoff_ticket(state, 1, t0, wall0 + 999999999ns).value().expires_at, 1700000002499u);
}

TEST(OwnershipStateTest, OnlyTheCurrentOwnerGetsATicket) {
  struct Case {
    const char* name;
    OwnershipState state;
    std::uint64_t generation;
  };
  // The generation alone is not enough: the waiting, pending and closed cases pass the matching
  // number and are refused for their phase, while the first and last are owned by another
  // generation.
  const Case cases[] = {{"superseded", owned(), 0},
                        {"awaiting", awaiting(), 0},
                        {"pending", pending(), 1},
                        {"closed", closed(), 1},
                        {"later owner", with_phase(Owned{}, 2), 1}};
  for (const Case& c : cases) {
    OwnershipState state = c.state;
    auto ticket = issue_handoff_ticket(state, c.generation, t0 + 1s, wall0);
    ASSERT_FALSE(ticket) << c.name;
    EXPECT_EQ(ticket.error().to_string(), "handoff requires the owner connection") << c.name;
  }
  OwnershipState state = owned();
  // A wall clock before the epoch cannot give an expiry time, and the failure leaves no ticket
  // behind in the state.
  EXPECT_EQ(issue_handoff_ticket(state, 1, t0, WallClock::time_point(-1s)).error().to_string(),
            "system clock is before the Unix epoch");
  EXPECT_EQ(state, owned());
}

TEST(OwnershipStateTest, ReleaseByTheOwnerClosesOrHandsOver) {
  struct Case {
    const char* name;
    OwnershipState state;
    std::uint64_t generation;
    MonotonicClock::duration at;
    OwnershipPhase phase;
  };
  // Only the current owner's release has an effect. The superseded case passes 1 against
  // generation 2 and leaves the new owner in place. Deadlines count here too: at 120 s the ticket
  // has run out, so there is nothing to hand over and the state closes.
  const Case cases[] = {
      {"no ticket", owned(), 1, 1s, Closed{}},
      {"ticket pending", owned_with_ticket(), 1, 1s, HandoffPending{ticket_at(t0)}},
      {"ticket run out", owned_with_ticket(), 1, 120s, Closed{}},
      {"superseded", with_phase(Owned{}, 2), 1, 1s, Owned{}},
      {"pending", pending(), 1, 1s, HandoffPending{ticket_at(t0)}},
      {"awaiting", awaiting(), 0, 1s, AwaitingOwner{t0 + 5s}},
  };
  for (const Case& c : cases) {
    OwnershipState state = c.state;
    release_ownership(state, c.generation, t0 + c.at);
    EXPECT_EQ(state.phase, c.phase) << c.name;
    EXPECT_EQ(state.generation, c.state.generation) << c.name;
  }
}

// Both conditions have to hold: generation 0 is too old for an owned state, and generation 1 no
// longer owns anything once the state is pending or closed.
TEST(OwnershipStateTest, CurrentOwnerIsTheLatestGenerationWhileOwned) {
  EXPECT_TRUE(is_current_owner(owned(), 1));
  EXPECT_TRUE(is_current_owner(owned_with_ticket(), 1));
  EXPECT_FALSE(is_current_owner(owned(), 0));
  EXPECT_FALSE(is_current_owner(pending(), 1));
  EXPECT_FALSE(is_current_owner(closed(), 1));
}

TEST(SnapshotTest, ShowsPhaseGenerationAndDeadline) {
  // The first number is the phase, from 0 for waiting to 3 for closed. An owned state has a
  // deadline only while it holds a ticket.
  EXPECT_EQ(snapshot_of(awaiting()), (Snapshot{0, 0, t0 + 5s}));
  EXPECT_EQ(snapshot_of(owned()), (Snapshot{1, 1, std::nullopt}));
  EXPECT_EQ(snapshot_of(owned_with_ticket()), (Snapshot{1, 1, t0 + 120s}));
  EXPECT_EQ(snapshot_of(pending()), (Snapshot{2, 1, t0 + 120s}));
  EXPECT_EQ(snapshot_of(closed()), (Snapshot{3, 1, std::nullopt}));
  // Two owned snapshots differ if only the generation or only the deadline does, so a takeover or
  // a new ticket shows up as a change.
  EXPECT_NE((Snapshot{1, 1, std::nullopt}), (Snapshot{1, 2, std::nullopt}));
  EXPECT_NE((Snapshot{1, 1, std::nullopt}), (Snapshot{1, 1, t0}));

  // 5000000007 ns is split into 5 whole seconds and the remaining 7 nanoseconds.
  EXPECT_EQ(debug_snapshot(Snapshot{2, 7, MonotonicClock::time_point(5000000007ns)}),
            "Snapshot { phase: 2, generation: 7, deadline: Some(Instant { tv_sec: 5, tv_nsec: 7 }) }");
  EXPECT_EQ(debug_snapshot(Snapshot{}), "Snapshot { phase: 0, generation: 0, deadline: None }");
}

void poison(OwnershipShared& shared) {
  try {
    // The guard must still be held when the exception is thrown, since its destruction during
    // unwinding marks the lock as poisoned.
    auto guard = shared.state.lock();
    throw std::runtime_error("failed inside the ownership lock");
  } catch (const std::runtime_error&) {
  }
}

// Tests that call functions without a time argument pass the real time as `started`; with the
// default, a test must supply every time itself.
std::shared_ptr<OwnershipShared> make_shared_state(MonotonicClock::time_point started = t0) {
  return std::make_shared<OwnershipShared>(make_wake_socket_pair().value(), started);
}

TEST(WakeTest, PairIsNonBlockingAndCloseOnExec) {
  WakeSocketPair pair = make_wake_socket_pair().value();
  for (int fd : {pair.read_end.get(), pair.write_end.get()}) {
    // Non-blocking is a status flag of the open file and close-on-exec a flag of the descriptor,
    // so they are read with different commands.
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
}

TEST(WakeTest, WakingNeverBlocksOnAFullSocket) {
  auto shared = make_shared_state();
  // A tiny send buffer, which the system raises to its own minimum, lets the loop below fill the
  // socket after few bytes.
  int tiny = 1;
  ::setsockopt(shared->wake.write_end.get(), SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny);
  const char byte = 1;
  while (::send(shared->wake.write_end.get(), &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) {
  }
  // `errno` is checked straight after the failed send, before another call can change it. It shows
  // that the socket is full and not broken.
  ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  ::testing::internal::CaptureStderr();
  // A full socket already holds a wake the loop has yet to read, so failing to add another loses
  // nothing and prints nothing.
  wake_server(*shared);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(observe_ownership(*shared, t0).value().wake_drained);
}

TEST(WakeTest, AFailedWakeIsPrintedAndOtherwiseIgnored) {
  auto shared = make_shared_state();
  // With the reading end closed, the send fails with a broken pipe. The test goes on running, so
  // the failure arrives as an error and not as a fatal signal.
  shared->wake.read_end.reset();
  ::testing::internal::CaptureStderr();
  wake_server(*shared);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "brindlex-pty wake failed: Broken pipe (os error 32)\n");
}

TEST(OwnershipPassTest, DrainsWakesAndAppliesDeadlines) {
  auto shared = make_shared_state();
  OwnershipPass first = observe_ownership(*shared, t0 + 1s).value();
  EXPECT_FALSE(first.wake_drained);
  EXPECT_FALSE(first.stopping);
  EXPECT_EQ(first.current, (Snapshot{0, 0, t0 + 5s}));
  EXPECT_EQ(first.after, first.current);
  EXPECT_FALSE(first.shut_down());

  // Wakes are not counted: one pass drains both, and the next finds none.
  wake_server(*shared);
  wake_server(*shared);
  EXPECT_TRUE(observe_ownership(*shared, t0 + 1s).value().wake_drained);
  OwnershipPass late = observe_ownership(*shared, t0 + 5s).value();
  EXPECT_FALSE(late.wake_drained);
  // `current` is the state as the pass found it and `after` the state once deadlines are applied,
  // so at 5 s the first still shows waiting and the second closed. The closed `after` is what asks
  // for the shutdown, as no stop was requested.
  EXPECT_EQ(late.current, (Snapshot{0, 0, t0 + 5s}));
  EXPECT_EQ(late.after, (Snapshot{3, 0, std::nullopt}));
  EXPECT_TRUE(late.shut_down());
}

TEST(OwnershipPassTest, StoppingLeavesTheDeadlinesAlone) {
  auto shared = make_shared_state();
  request_stop(*shared);
  EXPECT_TRUE(shared->stopping.load());
  // Ten seconds is well past the 5 s deadline, yet the phase stays 0: the stop flag alone is
  // enough for `shut_down`.
  OwnershipPass pass = observe_ownership(*shared, t0 + 10s).value();
  EXPECT_TRUE(pass.wake_drained);
  EXPECT_TRUE(pass.stopping);
  EXPECT_EQ(pass.after, pass.current);
  EXPECT_EQ(pass.after.phase, 0u);
  EXPECT_TRUE(pass.shut_down());
}

TEST(OwnershipPassTest, ReportsAMissedWakeOnlyAfterATimeOutWithoutOne) {
  const Snapshot previous{0, 0, t0 + 5s};
  const Snapshot changed{1, 1, std::nullopt};
  struct Case {
    bool timed_out, drained, stopping;
    Snapshot current;
    bool reported;
  };
  // A report needs a wait that timed out, no wake drained, and something to act on, either the
  // stop flag or a snapshot that differs from the previous one. The third row has timed out with
  // nothing new, so it stays silent.
  const Case cases[] = {
      {true, false, false, changed, true}, {true, false, true, previous, true},   {true, false, false, previous, false},
      {true, true, false, changed, false}, {false, false, false, changed, false}, {false, false, true, previous, false},
  };
  for (const Case& c : cases) {
    OwnershipPass pass{c.drained, c.stopping, c.current, c.current};
    EXPECT_EQ(missed_wake_line(pass, previous, c.timed_out).has_value(), c.reported)
        << c.timed_out << c.drained << c.stopping;
  }
  OwnershipPass pass{false, false, changed, changed};
  EXPECT_EQ(missed_wake_line(pass, Snapshot{0, 0, MonotonicClock::time_point(12s)}, true).value(),
            "brindlex-pty missed wake (stopping=false, Snapshot { phase: 0, generation: 0, deadline: "
            "Some(Instant { tv_sec: 12, tv_nsec: 0 }) } -> Snapshot { phase: 1, generation: 1, deadline: None }); "
            "acted on via safety net");
}

TEST(OwnershipSharedTest, APoisonedLockFailsEveryoneButRequestStop) {
  auto shared = make_shared_state(MonotonicClock::now());
  {
    auto guard = shared->state.lock();
    // Set up before the lock is poisoned, so each call below would have a current owner to work on
    // and fails because of the lock alone. The scope releases the guard before `poison` takes the
    // lock again.
    guard->phase = Owned{};
    guard->generation = 1;
  }
  poison(*shared);
  EXPECT_EQ(observe_ownership(*shared, MonotonicClock::now()).error().to_string(), "ownership lock poisoned");
  EXPECT_EQ(issue_handoff_ticket(*shared, 1).error().to_string(), "ownership lock poisoned");
  EXPECT_EQ(release_ownership(*shared, 1).error().to_string(), "ownership lock poisoned");
  EXPECT_EQ(is_current_owner(*shared, 1).error().to_string(), "ownership lock poisoned");
  // Taking the poisoned lock directly still gives access to the state, which lets the test compare
  // it.
  EXPECT_EQ(*shared->state.lock(), with_phase(Owned{}, 1)) << "nothing changed";
  // Stopping must work even when the state can no longer be used, so it still sets its flag here.
  request_stop(*shared);
  EXPECT_TRUE(shared->stopping.load());
}

TEST(OwnershipSharedTest, EveryChangeWakesTheLoop) {
  auto shared = make_shared_state(MonotonicClock::now());
  // Each call also empties the wake socket, so the next check sees only wakes sent after it.
  auto drained = [&] { return observe_ownership(*shared, MonotonicClock::now()).value().wake_drained; };
  {
    auto guard = shared->state.lock();
    // A claim on the bare state sends no wake, which the check below confirms before the shared
    // functions are tried. The guard must be gone by then, because the pass takes the same lock.
    ASSERT_EQ(claim_ownership(*guard, std::nullopt, MonotonicClock::now()).value(), 1u);
  }
  ASSERT_FALSE(drained());
  ASSERT_TRUE(issue_handoff_ticket(*shared, 1));
  EXPECT_TRUE(drained());
  // Asking who owns the daemon changes nothing and so sends no wake.
  ASSERT_TRUE(is_current_owner(*shared, 1).value());
  EXPECT_FALSE(drained());
  ASSERT_TRUE(release_ownership(*shared, 1));
  EXPECT_TRUE(drained());
  // The ticket issued above is still valid, so the release leaves a pending handoff, phase 2, and
  // not a closed state.
  EXPECT_EQ(shared->state.lock()->phase.index(), 2u);
}

}  // namespace
}  // namespace brindlex
