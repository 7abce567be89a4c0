/*
 * Serves a connection that asks to own the daemon. A claim is checked and decided under the shared
 * mutex, then answered; when granted, its generation number identifies this owner in every later
 * check. The owner loop then reads requests one at a time until a failure, a shutdown request, a
 * newer owner or a daemon stop ends it. Ownership is released after the loop, whatever ended it.
 */
#include "ownership/owner_connection.h"

#include <string>

#include "base/token_compare.h"
#include "protocol/message_frames.h"
#include "protocol/response.h"

namespace brindlex {

namespace {

Result<void> answer_error(int fd, std::string_view message) {
  return write_response_frame(fd, responses::Error{std::string(message)});
}

// The claim's decision under the mutex. The poisoned mark stands apart
// from the refusals: it is not answered.
struct ClaimDecision {
  bool poisoned = false;
  Result<std::uint64_t> generation;  // or the refusal's text
};

// The guard lives until return, so the claim and the wake-up both happen under the lock. A
// poisoned state is reported before the claim touches it; the 0 is a filler that callers must not
// read.
ClaimDecision decide_claim(const std::optional<std::string>& ticket, OwnershipShared& shared) {
  auto guard = shared.state.lock();
  if (guard.poisoned()) return ClaimDecision{true, 0};
  ClaimDecision decision{false, claim_ownership(*guard, ticket, MonotonicClock::now())};
  wake_server(shared);  // also after a refusal
  return decision;
}

// What ends the owner loop after one request: a result, or none to read
// the next request.
using LoopEnd = std::optional<Result<void>>;

// The outer optional says whether to stop, the inner result says how. A failed write therefore
// comes back as a present value holding an error, and a good write as nullopt.
LoopEnd go_on_unless_failed(Result<void> written) {
  if (!written) return written;
  return std::nullopt;
}

// The answer goes out before the stop is requested. A failed write does not prevent the stop: it
// is returned only after the ownership check.
LoopEnd serve_shutdown(int fd, OwnershipShared& shared, std::uint64_t generation) {
  Result<void> written = write_response_frame(fd, responses::Ok{});
  // Only the current owner stops the daemon; a superseded one just leaves.
  Result<bool> current = is_current_owner(shared, generation);
  if (!current) return Result<void>(fail(std::move(current.error())));
  if (*current) request_stop(shared);
  return written;
}

LoopEnd serve_owner_request(int fd, const Envelope& envelope, const Registration& registration, OwnershipShared& shared,
                            std::uint64_t generation) {
  // The token is checked on every request, before its kind is looked at. A wrong one gets an error
  // answer and the loop goes on, unless that write fails.
  if (!tokens_equal(envelope.token, registration.token)) {
    return go_on_unless_failed(answer_error(fd, authentication_failed_text));
  }
  if (std::holds_alternative<requests::PrepareHandoff>(envelope.request)) {
    Result<HandoffTicket> ticket = issue_handoff_ticket(shared, generation);
    if (!ticket) return Result<void>(fail(std::move(ticket.error())));
    return go_on_unless_failed(write_response_frame(fd, responses::Handoff{ticket->ticket, ticket->expires_at}));
  }
  if (std::holds_alternative<requests::Shutdown>(envelope.request)) return serve_shutdown(fd, shared, generation);
  return go_on_unless_failed(answer_error(fd, owner_requests_text));
}

Result<void> run_owner_loop(int fd, const Registration& registration, OwnershipShared& shared,
                            std::uint64_t generation) {
  for (;;) {
    ASSIGN_OR_RETURN(Envelope envelope, read_request_envelope(fd));
    // Checked after the read, because another claim may have taken over while this thread waited
    // for the request.
    ASSIGN_OR_RETURN(bool current, is_current_owner(shared, generation));
    if (!current) return answer_error(fd, superseded_text);
    // Tests whether there is a result at all, not whether it is a success.
    if (LoopEnd end = serve_owner_request(fd, envelope, registration, shared, generation)) return std::move(*end);
    if (shared.stopping.load()) return {};
  }
}

}  // namespace

// An empty optional means that no ownership is held and the connection is done without a fault:
// either a refusal was answered, or the daemon began to stop after the grant. A failure is
// returned when an answer can't be written, the state is poisoned or the release fails.
Result<std::optional<std::uint64_t>> claim_ownership(int fd, const requests::Own& own, const Registration& registration,
                                                     OwnershipShared& shared) {
  using Ended = std::optional<std::uint64_t>;
  auto refuse = [fd](std::string_view text) -> Result<Ended> {
    RETURN_IF_ERROR(answer_error(fd, text));
    return Ended{};
  };
  if (own.instance_id != registration.instance_id) return refuse(instance_mismatch_text);
  if (shared.stopping.load()) return refuse(daemon_stopping_text);

  ClaimDecision decision = decide_claim(own.ticket, shared);
  if (decision.poisoned) return fail(std::string(ownership_poisoned_text));
  if (!decision.generation) return refuse(decision.generation.error().message());
  const std::uint64_t generation = *decision.generation;

  Result<void> written = write_response_frame(fd, responses::Owned{});
  // The claim already counts at this point, so a lost answer or a stop begun meanwhile must give
  // it back before returning.
  if (!written || shared.stopping.load()) {
    RETURN_IF_ERROR(release_ownership(shared, generation));
    if (!written) return fail(std::move(written.error()));
    return Ended{};
  }
  return Ended{generation};
}

Result<void> serve_owner_connection(int fd, const Registration& registration, OwnershipShared& shared,
                                    std::uint64_t generation) {
  Result<void> result = run_owner_loop(fd, registration, shared, generation);
  // Runs even when the loop failed, so the loop's result is held until afterwards. If the release
  // fails too, its error is the one returned.
  RETURN_IF_ERROR(release_ownership(shared, generation));
  return result;
}

Result<void> serve_own_request(int fd, const requests::Own& own, const Registration& registration,
                               OwnershipShared& shared) {
  ASSIGN_OR_RETURN(std::optional<std::uint64_t> generation, claim_ownership(fd, own, registration, shared));
  if (!generation) return {};
  return serve_owner_connection(fd, registration, shared, *generation);
}

}  // namespace brindlex
