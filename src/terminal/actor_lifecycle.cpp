/*
 * Collects the end of output and the exit result, which may come in either order, and finishes the
 * terminal once when both are in. The lifecycle is set before Exited is broadcast, so a client
 * that reacts to the event can already read it.
 */
#include "terminal/actor_lifecycle.h"

#include <utility>

namespace brindlex {

namespace {

TerminalLifecycle lifecycle_of(const std::variant<std::uint32_t, std::string>& exit_result) {
  if (const auto* code = std::get_if<std::uint32_t>(&exit_result)) return lifecycle::Exited{*code};
  return lifecycle::Failed{std::get<std::string>(exit_result)};
}

std::optional<std::uint32_t> exit_code_of(const std::variant<std::uint32_t, std::string>& exit_result) {
  if (const auto* code = std::get_if<std::uint32_t>(&exit_result)) return *code;
  return std::nullopt;
}

void set_lifecycle(ActorState& state, TerminalLifecycle lifecycle) {
  auto info = state.info->write();
  if (!info.poisoned()) info->lifecycle = std::move(lifecycle);
}

}  // namespace

void handle_eof(ActorState& state) { state.eof_seen = true; }

void handle_exited(ActorState& state, messages::Exited exited) { state.exit_result = std::move(exited.result); }

void handle_pty_failure(ActorState& state, std::string message) {
  // A failure noted before the finish is provisional: if the child then exits with 0,
  // finalise_if_finished replaces Failed with Exited{0}.
  if (state.final_event) return;
  set_lifecycle(state, lifecycle::Failed{std::move(message)});
}

void finalise_if_finished(ActorState& state) {
  if (!state.eof_seen || !state.exit_result || state.final_event) return;
  set_lifecycle(state, lifecycle_of(*state.exit_result));
  TerminalEvent exited = events::Exited{state.ring.tail_offset(), exit_code_of(*state.exit_result)};
  state.broadcast(exited);
  // Kept for handle_subscribe to send to latecomers; once set, it also bars a second finish.
  state.final_event = std::move(exited);
  state.exit_result.reset();
}

}  // namespace brindlex
