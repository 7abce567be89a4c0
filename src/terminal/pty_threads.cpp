/*
 * Three thread bodies report to the actor over its command queue. The reader and the writer also
 * carry an interrupt, which gets them out of a read or write that would otherwise block. The
 * result of a closing send is ignored, since the thread ends whether or not the actor is there to
 * take it.
 */
#include "terminal/pty_threads.h"

#include <cerrno>
#include <span>
#include <utility>
#include <vector>

namespace brindlex {

void pty_reader_loop(Sender<ActorMessage> commands, PtyReader reader, PtyInterrupt interrupt) {
  std::vector<char> buffer(pty_read_buffer_bytes);
  for (;;) {
    Result<std::optional<std::size_t>> count = reader.read_unless_interrupted(std::span<char>(buffer), interrupt);
    if (!count) {
      std::optional<int> errnum = count.error().os_error();
      if (errnum == EINTR) continue;
      // Linux fails a master's read with EIO once no process holds the slave open, so this is the
      // ordinary end of output.
      if (errnum == EIO) {
        (void)commands.send(messages::Eof{});
      } else {
        (void)commands.send(messages::ReadError{count.error().to_string()});
      }
      return;
    }
    if (!*count) return;  // interrupted by the stop: nobody is left to tell
    if (**count == 0) {
      (void)commands.send(messages::Eof{});
      return;
    }
    // A full queue blocks this send, so a busy actor slows the reader and, through the terminal's
    // own buffer, the child.
    if (!commands.send(messages::Output{std::string(buffer.data(), **count)})) return;
  }
}

void pty_writer_loop(Sender<ActorMessage> commands, Receiver<std::string> writer_queue, SignalReceiver stop_signal,
                     PtyWriter writer, PtyInterrupt interrupt) {
  for (;;) {
    expected<std::string, Cut> bytes = recv_unless(writer_queue, {stop_signal});
    if (!bytes) break;
    Result<PtyWriteEnd> ended = writer.write_all(*bytes, interrupt);
    if (ended && *ended == PtyWriteEnd::Interrupted) break;  // the stop
    // A failed write skips the flush, and its error takes the same path as a failed flush.
    Result<void> written = ended ? writer.flush() : Result<void>(fail(std::move(ended).error()));
    if (!written) {
      // Closing the queue first lets an actor blocked on a full queue see
      // the writer gone instead of waiting on a writer that waits on it.
      writer_queue.reset();
      (void)commands.send(messages::WriteError{written.error().to_string()});
      break;
    }
  }
  commands.reset();
  writer_queue.reset();
  stop_signal.reset();
  writer.release();
}

void child_wait_loop(Sender<ActorMessage> commands, Child child, SignalSender done) {
  Result<std::uint32_t> status = child.wait();
  messages::Exited exited;
  if (status) {
    exited.result = *status;
  } else {
    // A failed wait still produces an Exited, carrying the error text in place of the status.
    exited.result = status.error().to_string();
  }
  (void)commands.send(std::move(exited));
  commands.reset();
  // The child is let go before `done`, so whoever waits on that signal finds this thread finished
  // with it.
  child = Child();
  done.reset();
}

}  // namespace brindlex
