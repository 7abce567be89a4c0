// Subscriptions and control on a terminal's actor: subscribing, input that
// moves control, detaching, the controller rule of writes and resizes, and
// the resize itself. Actor thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "terminal/actor_message.h"
#include "terminal/actor_state.h"

namespace brindlex {

void handle_subscribe(ActorState& state, messages::Subscribe subscribe);
void handle_input(ActorState& state, messages::Input input);
void handle_detach(ActorState& state, const messages::Detach& detach);
void handle_write(ActorState& state, messages::Write write);
void handle_resize(ActorState& state, const messages::Resize& resize);

// Writes and resizes: without an attachment id only while nobody controls
// the terminal, with one only from the controller.
Result<void> check_controller_rule(const SubscriberSet& set, const std::optional<std::string>& attachment_id);

// Pseudo-terminal window, emulator, the emulator's answers, the recorded
// size, then a Resized event with a checkpoint of the redrawn screen.
Result<void> apply_resize(ActorState& state, std::uint16_t cols, std::uint16_t rows);

}  // namespace brindlex
