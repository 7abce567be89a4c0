// How a terminal's actor learns that its child has finished: the reader's
// end of output, the waiter's exit status, and the errors of the reader and
// writer; and the finalisation once both the end and the status are in.
// Actor thread only.
#pragma once

#include "terminal/actor_message.h"
#include "terminal/actor_state.h"

namespace brindlex {

void handle_eof(ActorState& state);
void handle_exited(ActorState& state, messages::Exited exited);
// ReadError and WriteError: the terminal is marked failed unless it has
// already finished.
void handle_pty_failure(ActorState& state, std::string message);

// Once Eof and Exited have both been served: the final lifecycle, the
// Exited event, kept for later subscribers. Runs after every message.
void finalise_if_finished(ActorState& state);

}  // namespace brindlex
