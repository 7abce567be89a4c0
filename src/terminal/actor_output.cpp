/*
 * Takes a batch of output through the replay ring and the emulator, then out to the subscribers,
 * with any title change after the output that caused it.
 */
#include "terminal/actor_output.h"

#include <utility>

#include "terminal/writer_send.h"

namespace brindlex {

namespace {

void publish_offsets(ActorState& state) {
  auto info = state.info->write();
  if (info.poisoned()) return;
  info->output_head = state.ring.head_offset();
  info->output_tail = state.ring.tail_offset();
}

}  // namespace

Result<void> flush_output(ActorState& state, std::string batch) {
  // Read before the append: with the tail at 100, a 50-byte batch is announced as 100 to 150.
  const std::uint64_t start_offset = state.ring.tail_offset();
  state.ring.append(batch);
  state.emulator->feed(batch);
  auto replies = flush_pty_replies(state.emulator->effects(), state.writer_queue, state.stop_signal);
  if (!replies) return replies;
  // Published before the broadcast, so the recorded tail already covers the Output a client
  // receives.
  publish_offsets(state);
  state.broadcast(events::Output{start_offset, state.ring.tail_offset(), std::move(batch)});
  if (auto title = run_title_step(*state.emulator, state.titles, *state.info)) {
    state.broadcast(events::TitleChanged{std::move(*title)});
  }
  return {};
}

}  // namespace brindlex
