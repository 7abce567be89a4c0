// The flush of one output batch: ring, emulator, the emulator's answers to
// the child, the published offsets, the Output event, then the title.
// Actor thread only.
#pragma once

#include <string>

#include "base/error.h"
#include "terminal/actor_state.h"

namespace brindlex {

// A failure handing the emulator's answers to the writer ends the actor;
// a failure caught in an emulator callback is raised again from here.
Result<void> flush_output(ActorState& state, std::string batch);

}  // namespace brindlex
