// stop_and_join_terminal: the one way a terminal ends. Releases the stop
// signal and interrupts the writer, hangs the child up (and kills it when it
// has not ended after a grace period), interrupts the reader once the child
// has ended, then joins the four threads. Neither a child that does not
// read its input nor a process the child left behind holding the terminal
// open can therefore keep the stop waiting.
//
// Safe to call any number of times and from several threads at once: the
// whole stop runs under the handle's `threads` lock, so a second caller
// waits for the first to finish and then returns at once. The child is
// signalled by the first stop only.
//
// hang_up_then_kill is the end of a child that both this stop and a start
// that failed halfway (spawn_terminal) go through.
#pragma once

#include <chrono>
#include <functional>

#include "base/error.h"
#include "pty/child.h"
#include "terminal/terminal_handle.h"

namespace brindlex {

// How long a child that ignores the hang-up is given before it is killed.
inline constexpr std::chrono::milliseconds child_hangup_grace{2000};
// How long a killed child is given to be reaped before the reader is
// interrupted anyway and the stop goes on to join the threads.
inline constexpr std::chrono::milliseconds child_kill_grace{2000};

// Hangs the child up (its process only) and kills it when it has not
// ended child_hangup_grace later; `ended_within(timeout)` waits for its
// end. The killer refuses once the child has been reaped, so a recycled
// process id is never hit. Returns whether the kill was sent.
bool hang_up_then_kill(const ChildKiller& killer, const std::function<bool(std::chrono::milliseconds)>& ended_within);

// Fails only with "terminal join lock poisoned" (nothing is then stopped).
Result<void> stop_and_join_terminal(TerminalHandle& handle);

// The first step of the stop, and all of it for a handle that cannot be
// joined: releases the stop signal, which ends the actor and the writer,
// then fires the writer's interrupt, so that a write the child does not
// read ends too.
void release_stop_signal(TerminalHandle& handle);

}  // namespace brindlex
