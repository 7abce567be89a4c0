// The terminal actor: the one thread that owns a terminal's emulator, replay
// ring and subscribers, and serves every operation on the terminal, one
// message at a time, in queue order.
//
// run_terminal_actor runs on the terminal's actor thread until the stop
// signal fires, every command sender is gone, or it fails. It returns an
// error only for a start that failed or a writer that stopped under a
// flush; after the stop signal it always succeeds. A failure caught in an
// emulator callback leaves it as an exception, after everything it owns has
// been released; the thread body catches that at the thread's edge and, by
// destroying the actor-done sender it holds, still wakes its waiters.
#pragma once

#include "base/error.h"
#include "terminal/actor_start.h"
#include "terminal/writer_send.h"

namespace brindlex {

Result<void> run_terminal_actor(ActorStart start);

}  // namespace brindlex
