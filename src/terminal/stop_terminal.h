// stop_and_join_terminal: the one way a terminal ends. Releases the stop
// signal, hangs the child up (and kills it when it has not ended after a
// grace period), interrupts the reader once the child has ended, then joins
// the four threads. A process the child left behind holding the terminal
// open therefore cannot keep the stop waiting.
//
// Safe to call any number of times and from several threads at once: the
// whole stop runs under the handle's `threads` lock, so a second caller
// waits for the first to finish and then returns at once. The child is
// signalled by the first stop only.
#pragma once

#include "base/error.h"
#include "terminal/terminal_handle.h"

namespace brindlex {

// Fails only with "terminal join lock poisoned" (nothing is then stopped).
Result<void> stop_and_join_terminal(TerminalHandle& handle);

}  // namespace brindlex
