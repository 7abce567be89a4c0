#include "terminal/writer_send.h"

#include <deque>
#include <utility>

namespace brindlex {

Error writer_stopped_error() { return Error("terminal writer stopped"); }

Result<void> send_to_writer(const Sender<std::string>& writer_queue, const SignalReceiver& stop_signal,
                            std::string bytes) {
  // Waiting only when the queue is full keeps the common case free of a
  // select; the stop signal is looked at first either way.
  for (;;) {
    if (fired(stop_signal)) return fail("terminal is stopping");
    auto sent = writer_queue.try_send(std::move(bytes));
    if (sent) return {};
    if (sent.error() == SendError::Disconnected) return fail(writer_stopped_error());
    Select select;
    select.add_recv(stop_signal);
    select.add_send(writer_queue);
    select.wait();
  }
}

Result<void> flush_pty_replies(GhosttyEffects& effects, const Sender<std::string>& writer_queue,
                               const SignalReceiver& stop_signal) {
  std::deque<std::string> replies = std::exchange(effects.pty_replies, {});
  for (std::string& reply : replies) {
    auto sent = send_to_writer(writer_queue, stop_signal, std::move(reply));
    if (!sent) return sent;
  }
  return {};
}

}  // namespace brindlex
