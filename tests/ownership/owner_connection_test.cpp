/*
 * Drives the daemon's side of an owner connection over real socket pairs, with the test as the
 * client on the left end and the daemon's code on the right. A claim is answered first and yields
 * a generation, and the request loop then serves that generation until a shutdown, a takeover, a
 * stop or a lost connection ends it. The ownership state is shared between the connections and
 * guarded by a lock, so the tests compare both the answers and the state left behind. Loops that
 * wait for further requests run on their own threads, which must be joined before their results
 * are read.
 */
#include "ownership/owner_connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "protocol/message_frames.h"
#include "protocol/socket_pair.h"
#include "runtime/registration_file.h"

namespace brindlex {
namespace {

using namespace ownership_phase;
using testing::SocketPair;

// A client's end that gives up instead of hanging when the daemon's side
// never answers.
SocketPair connection() {
  SocketPair pair;
  // Ten seconds, set on the client's end only; the daemon's end still waits without a limit.
  timeval limit{10, 0};
  ::setsockopt(pair.left.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return pair;
}

// The owner's request loop on its own thread, as a connection thread runs
// it; joined when it goes.
class ServedOwner {
 public:
  // The registration and shared state are captured by reference, so both must outlive the thread.
  // `thread_` is the last member, so `result_` already exists when the new thread writes to it.
  ServedOwner(int fd, const Registration& registration, OwnershipShared& shared, std::uint64_t generation)
      : fd_(fd), generation_(generation), thread_([this, fd, &registration, &shared, generation] {
          result_ = serve_owner_connection(fd, registration, shared, generation);
        }) {}
  // Shutting the socket down wakes a loop blocked in a read, without which the join could wait
  // forever. The descriptor is only borrowed, so the socket pair has to be declared before this
  // object and go after it.
  ~ServedOwner() {
    if (thread_.joinable()) {
      ::shutdown(fd_, SHUT_RDWR);
      thread_.join();
    }
  }
  std::uint64_t generation() const { return generation_; }
  // How the loop ended.
  std::string result() {
    // Blocks until the loop ends, so the test must first cause that end. The join also makes
    // `result_` readable without a lock. Call this once: a second join on the same thread would
    // throw.
    thread_.join();
    return result_ ? "ok" : result_.error().to_string();
  }

 private:
  int fd_;
  std::uint64_t generation_;
  Result<void> result_;
  std::thread thread_;
};

class OwnerConnectionTest : public ::testing::Test {
 protected:
  Registration registration{random_hex_id(), 4242, protocol_version, "/tmp/x.sock", random_hex_id(), {"rename"}};
  // Started at the real time because the claims made through a socket take no time argument,
  // unlike those on a bare state.
  std::shared_ptr<OwnershipShared> shared =
      std::make_shared<OwnershipShared>(make_wake_socket_pair().value(), MonotonicClock::now());

  requests::Own own(std::optional<std::string> ticket = std::nullopt) const {
    return requests::Own{registration.instance_id, std::move(ticket)};
  }

  // The registration's token is used unless a test passes another one to provoke an authentication
  // failure.
  void send(const SocketPair& client, Request request, std::optional<std::string> token = std::nullopt) {
    ASSERT_TRUE(
        write_request_frame(client.left.get(), Envelope{token.value_or(registration.token), std::move(request)}));
  }

  // The text of the answer waiting on the client's end.
  static std::string answer(const SocketPair& client) {
    // Takes one response off the socket, so each call matches one request, in order. An error
    // gives its bare message, and other responses give their debug text.
    Result<Response> response = read_response(client.left.get());
    if (!response) return "no answer: " + response.error().to_string();
    if (const auto* error = std::get_if<responses::Error>(&*response)) return error->message;
    return debug_response(*response);
  }

  // Returns a copy taken under the lock, which is released when the statement ends, so a test
  // never holds up the loop's thread.
  OwnershipState state() { return *shared->state.lock(); }

  // Claims on `owner` and serves its request loop on a thread.
  std::unique_ptr<ServedOwner> become_owner(const SocketPair& owner, std::optional<std::string> ticket = std::nullopt) {
    // The claim runs on the test's thread, so "Owned" is already on the socket and the generation
    // known before the loop starts.
    auto claim = claim_ownership(owner.right.get(), own(std::move(ticket)), registration, *shared);
    EXPECT_TRUE(claim && *claim) << (claim ? "ended" : claim.error().to_string());
    EXPECT_EQ(answer(owner), "Owned");
    // A claim has two layers: the result fails on an error, and the optional inside it is empty on
    // a refusal. Either one passes generation 0 here, after the expectation above has reported it.
    return std::make_unique<ServedOwner>(owner.right.get(), registration, *shared, claim ? claim->value_or(0) : 0);
  }

  std::string ticket_for(const SocketPair& owner) {
    send(owner, requests::PrepareHandoff{});
    Result<Response> response = read_response(owner.left.get());
    const auto* handoff = response ? std::get_if<responses::Handoff>(&*response) : nullptr;
    EXPECT_NE(handoff, nullptr);
    // An empty ticket stands for an unexpected response, so the caller goes on after the failure
    // is recorded.
    return handoff ? handoff->ticket : "";
  }
};

TEST_F(OwnerConnectionTest, RefusedClaimsAreAnsweredAndChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(OwnershipShared&)> setup;
    std::optional<std::string> instance_id;
    std::optional<std::string> ticket;
    std::string refusal;
  };
  // An owner of generation 1 with no ticket issued, set directly without a connection.
  auto owned = [](OwnershipShared& s) { *s.state.lock() = OwnershipState{Owned{}, handoff_ttl, 1}; };
  const Case cases[] = {
      {"another instance", [](OwnershipShared&) {}, std::string("0123"), std::nullopt, "daemon instance_id mismatch"},
      {"stopping", [](OwnershipShared& s) { s.stopping = true; }, std::nullopt, std::nullopt, "daemon is stopping"},
      {"a ticket on a fresh daemon", [](OwnershipShared&) {}, std::nullopt, random_hex_id(), "invalid handoff ticket"},
      {"a live owner", owned, std::nullopt, std::nullopt, "daemon already has a live owner"},
      {"closed", [](OwnershipShared& s) { s.state.lock()->phase = Closed{}; }, std::nullopt, std::nullopt,
       "daemon ownership deadline expired or daemon is stopping"},
  };
  for (const Case& c : cases) {
    // A fresh state for each case keeps one setup, such as the stop flag, from deciding the next.
    shared = std::make_shared<OwnershipShared>(make_wake_socket_pair().value(), MonotonicClock::now());
    c.setup(*shared);
    // Taken after the setup, so the comparison at the end shows what the claim itself changed.
    const OwnershipState before = state();
    SocketPair client = connection();
    requests::Own request{c.instance_id.value_or(registration.instance_id), c.ticket};
    auto claim = claim_ownership(client.right.get(), request, registration, *shared);
    ASSERT_TRUE(claim) << c.name << ": " << claim.error().to_string();
    // A refusal is a successful call with no generation; the client learns the reason from the
    // answer.
    EXPECT_FALSE(claim->has_value()) << c.name;
    EXPECT_EQ(answer(client), c.refusal) << c.name;
    EXPECT_EQ(state(), before) << c.name;
  }
}

// The refused ticket must not use up a generation or the waiting phase: the next claim, without a
// ticket, still becomes generation 1.
TEST_F(OwnerConnectionTest, FreshDaemonStillTakesAClaimWithoutTicketAfterARefusedOne) {
  SocketPair refused = connection();
  ASSERT_TRUE(claim_ownership(refused.right.get(), own(random_hex_id()), registration, *shared));
  EXPECT_EQ(answer(refused), "invalid handoff ticket");

  SocketPair owner = connection();
  auto claim = claim_ownership(owner.right.get(), own(), registration, *shared);
  ASSERT_TRUE(claim && *claim);
  EXPECT_EQ(**claim, 1u);
  EXPECT_EQ(answer(owner), "Owned");
  EXPECT_TRUE(is_current_owner(state(), 1));
}

TEST_F(OwnerConnectionTest, OwnerConnectionServesOnlyHandoffAndShutdown) {
  SocketPair owner = connection();
  auto served = become_owner(owner);

  send(owner, requests::List{});
  EXPECT_EQ(answer(owner), "owner connection only accepts prepare_handoff or shutdown");
  // A ping would be refused here even with the right token, so this answer shows that the token is
  // checked before the kind of request.
  send(owner, requests::Ping{}, std::string("wrong token"));
  EXPECT_EQ(answer(owner), "authentication failed");
  // Only the end of the token differs, so matching its first 31 characters is not enough.
  send(owner, requests::PrepareHandoff{}, registration.token.substr(0, 31) + "x");
  EXPECT_EQ(answer(owner), "authentication failed");

  send(owner, requests::PrepareHandoff{});
  const Response first = read_response(owner.left.get()).value();
  // Asking again while the ticket is valid returns the same response, and preparing a handoff does
  // not itself end the ownership.
  send(owner, requests::PrepareHandoff{});
  const Response second = read_response(owner.left.get()).value();
  ASSERT_TRUE(std::holds_alternative<responses::Handoff>(first)) << debug_response(first);
  EXPECT_EQ(first, second);
  EXPECT_TRUE(is_current_owner(state(), served->generation()));

  send(owner, requests::Shutdown{});
  EXPECT_EQ(answer(owner), "Ok");
  EXPECT_EQ(served->result(), "ok");
  EXPECT_TRUE(shared->stopping.load());
}

TEST_F(OwnerConnectionTest, OwnerLeavingClosesOrLeavesTheHandoffPending) {
  for (bool with_ticket : {false, true}) {
    shared = std::make_shared<OwnershipShared>(make_wake_socket_pair().value(), MonotonicClock::now());
    SocketPair owner = connection();
    auto served = become_owner(owner);
    const std::string ticket = with_ticket ? ticket_for(owner) : "";
    // Closing the client's end makes the loop's read fail, and the loop releases the ownership on
    // its way out. The ticket has to be fetched before this, as it decides between `Closed` and
    // `HandoffPending`.
    owner.left.reset();
    EXPECT_EQ(served->result(), "failed to fill whole buffer");
    const OwnershipState after = state();
    if (with_ticket) {
      const auto* pending = std::get_if<HandoffPending>(&after.phase);
      ASSERT_NE(pending, nullptr);
      EXPECT_EQ(pending->ticket.ticket, ticket);
    } else {
      EXPECT_EQ(after.phase, OwnershipPhase(Closed{}));
    }
    // Losing the owner changes the phase but does not set the stop flag.
    EXPECT_FALSE(shared->stopping.load());
  }
}

TEST_F(OwnerConnectionTest, SuccessorWithTheTicketSupersedesTheLiveOwner) {
  SocketPair first = connection();
  auto first_served = become_owner(first);
  const std::string ticket = ticket_for(first);

  SocketPair successor = connection();
  auto successor_served = become_owner(successor, ticket);
  EXPECT_EQ(successor_served->generation(), first_served->generation() + 1);

  // The first owner learns of the takeover only when it sends its next request. Its shutdown is
  // refused, so it cannot stop the daemon under its successor.
  send(first, requests::Shutdown{});
  EXPECT_EQ(answer(first), "owner connection has been superseded");
  EXPECT_EQ(first_served->result(), "ok");
  EXPECT_FALSE(shared->stopping.load());
  EXPECT_TRUE(is_current_owner(state(), successor_served->generation()));

  // The used ticket is gone: another successor cannot use it again.
  SocketPair late = connection();
  ASSERT_TRUE(claim_ownership(late.right.get(), own(ticket), registration, *shared));
  EXPECT_EQ(answer(late), "daemon already has a live owner");
}

TEST_F(OwnerConnectionTest, StoppingEndsTheOwnerLoopAfterItsNextRequest) {
  SocketPair owner = connection();
  auto served = become_owner(owner);
  // The stop flag does not interrupt the loop's wait for a request, so one more request is still
  // answered before the loop ends.
  request_stop(*shared);
  send(owner, requests::List{});
  EXPECT_EQ(answer(owner), "owner connection only accepts prepare_handoff or shutdown");
  EXPECT_EQ(served->result(), "ok");
}

TEST_F(OwnerConnectionTest, APoisonedLockEndsTheConnectionUnanswered) {
  SocketPair owner = connection();
  // The first `value` takes the claim out of the result, the second the generation out of the
  // optional.
  const std::uint64_t generation = claim_ownership(owner.right.get(), own(), registration, *shared).value().value();
  EXPECT_EQ(answer(owner), "Owned");
  try {
    // The exception has to leave the scope while the guard is alive, because unwinding past the
    // guard is what poisons the lock.
    auto guard = shared->state.lock();
    throw std::runtime_error("failed inside the ownership lock");
  } catch (const std::runtime_error&) {
  }

  // Sent before the loop starts, so the loop can run on this thread: it finds the request waiting,
  // fails on the lock and returns.
  send(owner, requests::PrepareHandoff{});
  EXPECT_EQ(serve_owner_connection(owner.right.get(), registration, *shared, generation).error().to_string(),
            "ownership lock poisoned");
  SocketPair claimant = connection();
  EXPECT_EQ(claim_ownership(claimant.right.get(), own(), registration, *shared).error().to_string(),
            "ownership lock poisoned");
  // The errors go to the caller alone: no bytes have been written to either client.
  EXPECT_EQ(SocketPair::pending(owner.left.get()), 0u);
  EXPECT_EQ(SocketPair::pending(claimant.left.get()), 0u);
}

TEST_F(OwnerConnectionTest, ServeOwnRequestIsTheClaimThenTheLoop) {
  SocketPair owner = connection();
  std::thread thread;
  Result<void> result;
  // A granted claim goes straight on to the loop, which waits for requests, so the call needs its
  // own thread while this one plays the client.
  thread = std::thread([&] { result = serve_own_request(owner.right.get(), own(), registration, *shared); });
  EXPECT_EQ(answer(owner), "Owned");
  send(owner, requests::Shutdown{});
  EXPECT_EQ(answer(owner), "Ok");
  // `result` and the stop flag are read only after the join, when the other thread can no longer
  // be writing them.
  thread.join();
  EXPECT_TRUE(result);
  EXPECT_TRUE(shared->stopping.load());

  SocketPair refused = connection();
  // A refused claim never enters the loop, so this call returns at once on the test's own thread,
  // and it counts as a success.
  EXPECT_TRUE(serve_own_request(refused.right.get(), own(), registration, *shared));
  EXPECT_EQ(answer(refused), "daemon is stopping");
}

}  // namespace
}  // namespace brindlex
