// stop_and_join_terminal: the one way a terminal ends. Releases the stop
// signal, hangs the child up (and kills it when it has not ended after a
// grace period), then joins the four threads.
//
// Safe to call any number of times and from several threads at once: the
// whole stop runs under the handle's `threads` lock, so a second caller
// waits for the first to finish and then returns at once. The child is
// signalled by the first stop only.
#pragma once

#include "base/error.h"
#include "service/terminal_handle.h"

namespace brindlex {

// Fails only with "terminal join lock poisoned" (nothing is then stopped).
Result<void> stop_and_join_terminal(TerminalHandle& handle);

}  // namespace brindlex
