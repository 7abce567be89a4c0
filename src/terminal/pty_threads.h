// The bodies of a terminal's reader, writer and waiter threads, each
// started by spawn_terminal on its own NamedThread and owning everything it
// is given.
//
// The reader moves the child's output to the actor; the writer moves bytes
// queued by the actor to the child; the waiter reports the child's end.
// None returns a value: what they have to say travels to the actor as an
// ActorMessage on `commands`.
#pragma once

#include <cstddef>
#include <string>

#include "base/channel.h"
#include "pty/child.h"
#include "pty/pty_interrupt.h"
#include "pty/pty_reader.h"
#include "pty/pty_writer.h"
#include "terminal/actor_message.h"

namespace brindlex {

inline constexpr std::size_t pty_read_buffer_bytes = 8192;

// Reads until end of file (EIO or 0 bytes: Eof), another read error
// (ReadError), an actor that can no longer take output, or `interrupt`: the
// stop fires it once the child has ended, when the actor is gone, so the
// reader then ends without a word.
void pty_reader_loop(Sender<ActorMessage> commands, PtyReader reader, PtyInterrupt interrupt = {});

// Writes each queued byte string whole, until `stop_signal` fires (it wins
// over queued bytes), the queue closes, or a write fails (WriteError).
// `interrupt`, which the stop fires after the stop signal, ends a write
// that waits for a child that does not read. Releasing `writer` at the end
// tells the child that input has ended.
void pty_writer_loop(Sender<ActorMessage> commands, Receiver<std::string> writer_queue, SignalReceiver stop_signal,
                     PtyWriter writer, PtyInterrupt interrupt = {});

// Waits for the child once and reports Exited; `done` is released when the
// report has been made (or could not be).
void child_wait_loop(Sender<ActorMessage> commands, Child child, SignalSender done);

}  // namespace brindlex
