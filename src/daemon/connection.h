// One accepted client connection, served on its own connection thread: the
// first envelope is read and its token checked, then the connection takes
// one of three shapes. A one-shot request is answered once; `own` makes it
// the owner connection (ownership/owner_connection.h); `subscribe` streams
// one terminal's output and events until the client closes its end or sends
// anything, the terminal exits or drops the subscriber, a write fails, or
// the daemon stops.
//
// The connection thread owns the connection and everything a subscription
// adds: the Attachment, the hang-up watcher thread and the two duplicates
// of the socket. The registry and the ownership record are shared with the
// main loop and every other connection; of the ownership record only the
// `stopping` flag is read here, without its mutex. No time-out is set on a
// connection: the daemon's shutdown ends a blocked read or write by shutting
// the socket down through a duplicate of its own.
#pragma once

#include "base/channel.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "ownership/ownership.h"
#include "protocol/registration.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "registry/terminal_registry.h"
#include "subscription/attachment.h"

namespace brindlex {

// The whole life of one connection; the connection is closed when it
// returns. Success, or the error that ended the connection without an
// answer (an unreadable envelope, a refused subscription, a failed write,
// the end of an owner connection), for the connection thread to print.
Result<void> handle_connection(UniqueFd connection, TerminalRegistry& registry, const Registration& registration,
                               OwnershipShared& shared);

// The answer to a one-shot request: every failure of the registry or of a
// base64 decode becomes `Response::Error` with the error and its causes.
// `own` and `subscribe` shape their connection and are never answered here.
// `shutdown` is answered Ok; stopping the daemon is the caller's step, once
// the answer has been written.
Response dispatch_request(const Request& request, TerminalRegistry& registry, const Registration& registration);

// Answers `Response::Attached` from `attachment` and streams its events on
// `connection` until the subscription ends; then half-closes, waits for the
// hang-up watcher and releases the Attachment, which detaches the
// subscriber. Success, or the error that ended the stream. The connection
// stays the caller's.
Result<void> stream_subscription(const UniqueFd& connection, Attachment attachment, OwnershipShared& shared);

// What the hang-up watcher sends when the client has closed its end, sent
// anything, or the socket was shut down.
struct HangUp {};

// Body of the hang-up watcher: one receive of one byte on `duplicate`,
// whatever it gives (data, end of stream, any error), then the message on
// `hangup` (a failed send is ignored) and the duplicate closed.
void hangup_watcher_main(UniqueFd duplicate, Sender<HangUp> hangup);

}  // namespace brindlex
