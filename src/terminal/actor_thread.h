// The body of a terminal's actor thread: runs the actor and reports how it
// ended.
#pragma once

#include <cstdint>

#include "base/channel.h"
#include "terminal/actor_start.h"

namespace brindlex {

// Prints "terminal {id} actor failed: {error}" when the actor returns an
// error, and releases `actor_done` last, also when the actor ends by an
// exception.
void run_actor_thread(ActorStart start, std::uint64_t id, SignalSender actor_done);

}  // namespace brindlex
