// One accepted connection of the daemon, served on its own connection
// thread: one Envelope is read and its token checked, then the connection
// is answered once and closed, or kept as the owner connection after
// `Request::Own`, or as a subscription after `Request::Subscribe` until the
// client hangs up or the daemon stops. The daemon's shutdown ends a blocked
// read by shutting the socket down through a duplicate it keeps.
//
// The registry and OwnershipShared are shared with the main loop and every
// other connection thread; the Registration is this call's own copy.
#pragma once

#include "base/error.h"
#include "base/unique_fd.h"
#include "ownership/ownership.h"
#include "protocol/registration.h"
#include "registry/terminal_registry.h"

namespace brindlex {

// Serves `connection` to its end and closes it before returning. The error
// that ended it without an answer, for the connection thread to print.
Result<void> handle_connection(UniqueFd connection, TerminalRegistry& registry, const Registration& registration,
                               OwnershipShared& shared);

}  // namespace brindlex
