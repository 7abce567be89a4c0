/*
 * Hands one buffer, or the emulator's pending replies in order, to the writer's channel and turns
 * each way the wait can be cut short into its own error.
 */
#include "terminal/writer_send.h"

#include <deque>
#include <utility>

namespace brindlex {

Error writer_stopped_error() { return Error("terminal writer stopped"); }

Result<void> send_to_writer(const Sender<std::string>& writer_queue, const SignalReceiver& stop_signal,
                            std::string bytes) {
  expected<void, Cut> sent = send_unless(writer_queue, std::move(bytes), {stop_signal});
  if (sent) return {};
  // A Cut carries a signal index if the stop signal fired and none if the receivers are gone.
  if (sent.error().signal) return fail("terminal is stopping");
  return fail(writer_stopped_error());
}

Result<void> flush_pty_replies(GhosttyEffects& effects, const Sender<std::string>& writer_queue,
                               const SignalReceiver& stop_signal) {
  // Taken out whole first, so pty_replies is empty even when a send below fails.
  std::deque<std::string> replies = std::exchange(effects.pty_replies, {});
  for (std::string& reply : replies) {
    auto sent = send_to_writer(writer_queue, stop_signal, std::move(reply));
    if (!sent) return sent;
  }
  return {};
}

}  // namespace brindlex
