/*
 * Appends queued Output data to the first chunk, in queue order, until size, time or another kind
 * of message closes the batch.
 */
#include "terminal/output_batch.h"

#include <utility>

namespace brindlex {

OutputBatch collect_output_batch(const Receiver<ActorMessage>& commands, std::string first) {
  const Clock::time_point deadline = Clock::now() + output_batch_window;
  OutputBatch batch{std::move(first), std::nullopt};
  // Size is checked before a receive, so a batch can overshoot: 8000 bytes plus an 8192-byte chunk
  // gives 16192.
  while (batch.bytes.size() < output_batch_bytes) {
    auto message = commands.recv_until(deadline);
    if (!message) break;  // the deadline passed with nothing queued, or the queue closed
    if (auto* output = std::get_if<messages::Output>(&*message)) {
      batch.bytes += output->data;
      continue;
    }
    batch.next = std::move(*message);
    break;
  }
  return batch;
}

}  // namespace brindlex
