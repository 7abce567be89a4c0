#include "terminal/terminal_actor.h"

#include <utility>

#include "terminal/actor_control.h"
#include "terminal/actor_lifecycle.h"
#include "terminal/actor_output.h"
#include "terminal/actor_queries.h"
#include "terminal/actor_state.h"
#include "terminal/output_batch.h"

namespace brindlex {

namespace {

Result<ActorState> start_actor(ActorStart& start) {
  if (start.cols == 0 || start.rows == 0) return fail("terminal dimensions must be positive");
  auto emulator = Emulator::create(start.cols, start.rows, start.terminal_output_budget);
  if (!emulator) return fail(std::move(emulator).error());
  auto titles = start_title_state(*start.info);
  if (!titles) return fail(std::move(titles).error());
  return ActorState{
      .info = std::move(start.info),
      .stop_signal = std::move(start.stop_signal),
      .init_reply = std::move(start.init_reply),
      .titles = std::move(*titles),
      .ring = ReplayRing(start.terminal_output_budget),
      .subscribers = {},
      .exit_result = std::nullopt,
      .final_event = std::nullopt,
      .pending_message = std::nullopt,
      .eof_seen = false,
      .writer_queue = std::move(start.writer_queue),
      .master = std::move(start.master),
      .emulator = std::move(*emulator),
      .commands = std::move(start.commands),
  };
}

// The next message to serve; none when the actor is to stop.
std::optional<ActorMessage> next_message(ActorState& state) {
  if (fired(state.stop_signal)) return std::nullopt;
  if (state.pending_message) return std::exchange(state.pending_message, std::nullopt);
  expected<ActorMessage, Cut> message = recv_unless(state.commands, {state.stop_signal});
  if (!message) return std::nullopt;
  return std::move(*message);
}

Result<void> serve_output(ActorState& state, messages::Output output) {
  OutputBatch batch = collect_output_batch(state.commands, std::move(output.data));
  state.pending_message = std::move(batch.next);
  return flush_output(state, std::move(batch.bytes));
}

// Every message kind to its handler. Only a failed output flush ends the
// actor; every other failure is its requester's answer.
struct Serve {
  ActorState& state;
  Result<void> outcome;

  void operator()(messages::Output m) { outcome = serve_output(state, std::move(m)); }
  void operator()(messages::Eof) { handle_eof(state); }
  void operator()(messages::ReadError m) { handle_pty_failure(state, std::move(m.message)); }
  void operator()(messages::WriteError m) { handle_pty_failure(state, std::move(m.message)); }
  void operator()(messages::Exited m) { handle_exited(state, std::move(m)); }
  void operator()(messages::Refresh m) { handle_refresh(state, m); }
  void operator()(messages::Write m) { handle_write(state, std::move(m)); }
  void operator()(messages::Resize m) { handle_resize(state, m); }
  void operator()(messages::Input m) { handle_input(state, std::move(m)); }
  void operator()(messages::Snapshot m) { handle_snapshot(state, m); }
  void operator()(messages::ReadRows m) { handle_read_rows(state, m); }
  void operator()(messages::Rename m) { handle_rename(state, std::move(m)); }
  void operator()(messages::Replay m) { handle_replay(state, m); }
  void operator()(messages::Subscribe m) { handle_subscribe(state, std::move(m)); }
  void operator()(messages::Detach m) { handle_detach(state, m); }
};

Result<void> run_loop(ActorState& state) {
  while (auto message = next_message(state)) {
    Serve serve{state, {}};
    std::visit(serve, std::move(*message));
    if (!serve.outcome) return serve.outcome;
    finalise_if_finished(state);
  }
  return {};
}

}  // namespace

Result<void> run_terminal_actor(ActorStart start) {
  auto state = start_actor(start);
  if (!state) return fail(std::move(state).error());
  (void)state->init_reply.try_send(ReadySignal{});

  Result<void> ended = run_loop(*state);
  state->release_terminal_ends();
  if (fired(state->stop_signal)) return {};
  return ended;
}

}  // namespace brindlex
