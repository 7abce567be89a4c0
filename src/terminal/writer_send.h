// Handing bytes from a terminal's actor to its writer thread.
//
// The writer's queue holds 128 buffers; when it is full the actor waits,
// but never past the terminal's stop signal, which wins over a free slot.
// Called on the actor thread only.
#pragma once

#include <string>

#include "base/channel.h"
#include "base/error.h"
#include "ghostty/effects.h"

namespace brindlex {

// "terminal writer stopped": the writer has ended and its queue is closed.
Error writer_stopped_error();

// Queues `bytes` for the writer. Fails with "terminal is stopping" (the
// bytes are dropped) or writer_stopped_error().
Result<void> send_to_writer(const Sender<std::string>& writer_queue, const SignalReceiver& stop_signal,
                            std::string bytes);

// Sends every answer the emulator queued for the child, oldest first, and
// leaves none behind; the first failure drops the rest.
Result<void> flush_pty_replies(GhosttyEffects& effects, const Sender<std::string>& writer_queue,
                               const SignalReceiver& stop_signal);

}  // namespace brindlex
