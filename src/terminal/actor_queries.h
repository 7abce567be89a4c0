// The actor's handlers that read the terminal or set its name: replay,
// snapshot, row read, rename and the foreground-process refresh.
// Actor thread only.
#pragma once

#include "terminal/actor_message.h"
#include "terminal/actor_state.h"

namespace brindlex {

void handle_replay(ActorState& state, const messages::Replay& replay);
void handle_snapshot(ActorState& state, const messages::Snapshot& snapshot);
void handle_read_rows(ActorState& state, const messages::ReadRows& read_rows);
// A changed title is announced before the success reply.
void handle_rename(ActorState& state, messages::Rename rename);
// Looks up the foreground process, stores it and announces a change; never
// an error.
void handle_refresh(ActorState& state, const messages::Refresh& refresh);

}  // namespace brindlex
