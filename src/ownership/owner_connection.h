// The life of a connection that sent `Request::Own`: the claim, answered
// `Response::Owned` or refused with its reason, then the owner's request
// loop, which serves only `prepare_handoff` and `shutdown` until the owner
// closes, the connection is superseded by a successor, or the daemon stops;
// its end releases the ownership (stopping the daemon unless a ticket is
// pending).
//
// Runs on the connection thread that read the `Request::Own`; the
// descriptor stays the caller's, which closes it afterwards. Blocks on the
// client's reads; the daemon's shutdown ends such a read by shutting the
// socket down.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "ownership/ownership.h"
#include "protocol/registration.h"
#include "protocol/request.h"

namespace brindlex {

// Decides the claim and answers it. The owner generation when the
// connection goes on as the owner connection; none when it has ended
// without fault (a refusal was answered, or the daemon began stopping right
// after the claim); else the error that ended it (a failed answer, the
// poisoned mark, which is not answered).
Result<std::optional<std::uint64_t>> claim_ownership(int fd, const requests::Own& own, const Registration& registration,
                                                     OwnershipShared& shared);

// The owner's request loop for `generation`, then release_ownership. The
// loop's error (the owner's close shows as "failed to fill whole buffer"),
// replaced by "ownership lock poisoned" when the release meets the mark.
Result<void> serve_owner_connection(int fd, const Registration& registration, OwnershipShared& shared,
                                    std::uint64_t generation);

// The claim and, when it succeeds, the owner's loop: the whole life of the
// connection after `Request::Own`.
Result<void> serve_own_request(int fd, const requests::Own& own, const Registration& registration,
                               OwnershipShared& shared);

}  // namespace brindlex
