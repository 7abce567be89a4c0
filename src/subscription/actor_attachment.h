// What a terminal's actor hands out for a new subscription; the registry
// completes it into an Attachment (attachment.h).
#pragma once

#include <cstdint>

#include "base/channel.h"
#include "screen/replay_ring.h"
#include "subscription/terminal_event.h"

namespace brindlex {

struct ActorAttachment {
  Receiver<TerminalEvent> events;  // the subscriber's queue of 1024 events
  SignalSender detach_signal;      // never sent on; releasing it detaches
  std::uint64_t generation = 0;    // the control generation at subscription
  ReplayChunk replay;              // from the requested offset to the tail
};

}  // namespace brindlex
