/*
 * Serves the messages that subscribe to, detach from, write to and resize a terminal. Requests are
 * answered on their reply channel, refusals included; a Detach has none. Writes and resizes must
 * first pass the controller rule, whereas input from a subscriber takes control and then resizes
 * if its size is new; both routes to a new size end in apply_resize. When subscribing or input
 * moves control, the old controller is demoted and the generation raised before the announcement,
 * so that ControllerChanged carries the new number.
 */
#include "terminal/actor_control.h"

#include <utility>

#include "base/strings.h"
#include "ghostty/format_screen.h"
#include "terminal/writer_send.h"

namespace brindlex {

namespace {

// The current controller, if still subscribed, steps down to observer; it
// keeps its controller_since so that it is preferred when control is
// handed back.
void demote_controller(SubscriberSet& set) {
  if (!set.controller) return;
  auto current = set.subscribers.find(*set.controller);
  // The controller's id may have no entry, since a subscription claims control before its entry is
  // added.
  if (current != set.subscribers.end()) current->second.role = Role::Observer;
}

// Subscribing as controller; false (after replying) when refused.
bool claim_control_for_subscribe(ActorState& state, const messages::Subscribe& subscribe) {
  SubscriberSet& set = state.subscribers;
  // A controller that subscribes again needs no takeover and leaves the generation as it is.
  if (set.controller == subscribe.attachment_id) return true;
  if (set.controller && !subscribe.takeover) {
    reply(subscribe.reply, fail(cat("terminal already has controller ", *set.controller)));
    return false;
  }
  // Must run while set.controller still names the old controller.
  demote_controller(set);
  set.raise_generation();
  set.controller = subscribe.attachment_id;
  return true;
}

// A poisoned info counts as different, so the size is applied again rather than assumed. The read
// guard ends with this function, before record_size takes the write guard on the same info.
bool size_differs(ActorState& state, std::uint16_t cols, std::uint16_t rows) {
  auto info = state.info->read();
  return info.poisoned() || info->cols != cols || info->rows != rows;
}

void record_size(ActorState& state, std::uint16_t cols, std::uint16_t rows) {
  auto info = state.info->write();
  if (info.poisoned()) return;
  info->cols = cols;
  info->rows = rows;
}

}  // namespace

void handle_subscribe(ActorState& state, messages::Subscribe subscribe) {
  SubscriberSet& set = state.subscribers;
  const bool as_controller = subscribe.role == Role::Controller;
  if (as_controller && !claim_control_for_subscribe(state, subscribe)) return;

  // No output is served between this and the insertion of the entry, so the replay ends where the
  // subscriber's first Output starts.
  auto replay = replay_from_offset(state.ring, subscribe.offset);
  if (!replay) {
    reply(subscribe.reply, fail(std::move(replay).error()));
    return;
  }

  auto [event_sender, event_receiver] = make_channel<TerminalEvent>(subscriber_queue_capacity);
  auto [detach_sender, detach_receiver] = make_signal();
  // Replacing an entry under the same id releases its queue and signal,
  // which ends the earlier subscription's stream.
  set.subscribers.insert_or_assign(subscribe.attachment_id,
                                   Subscriber{std::move(event_sender), std::move(detach_receiver),
                                              as_controller ? set.generation : 0, subscribe.role});
  if (as_controller) state.broadcast(events::ControllerChanged{set.controller, set.generation});
  if (state.final_event) {
    // Only the newcomer is sent the final event; earlier subscribers had it from the broadcast in
    // finalise_if_finished. The entry is looked up again because a broadcast can erase entries.
    auto subscriber = set.subscribers.find(subscribe.attachment_id);
    if (subscriber != set.subscribers.end()) {
      (void)subscriber->second.events.try_send(clone_terminal_event(*state.final_event));
    }
  }
  // Replied last: the receiver and detach sender stay alive here during the broadcast, so the new
  // entry is not taken for a detached one.
  reply(subscribe.reply,
        AttachmentGrant{std::move(event_receiver), std::move(detach_sender), set.generation, std::move(*replay)});
}

void handle_input(ActorState& state, messages::Input input) {
  SubscriberSet& set = state.subscribers;
  auto subscriber = set.subscribers.find(input.attachment_id);
  if (subscriber == set.subscribers.end()) {
    reply(input.reply, fail(cat("attachment ", input.attachment_id, " is not subscribed")));
    return;
  }
  // Control moves before the size and data are handled, and stays moved if the resize then fails.
  // The iterator is not used after the broadcast, which may erase entries.
  if (set.controller != input.attachment_id) {
    demote_controller(set);
    set.raise_generation();
    set.controller = input.attachment_id;
    subscriber->second.role = Role::Controller;
    subscriber->second.controller_since = set.generation;
    state.broadcast(events::ControllerChanged{set.controller, set.generation});
  }
  // With 80x24 recorded, input at 80x24 goes straight to the writer, while input at 100x30 resizes
  // first. This spares every subscriber a checkpoint per keystroke. If the resize fails, the data
  // is not written.
  if (size_differs(state, input.cols, input.rows)) {
    auto resized = apply_resize(state, input.cols, input.rows);
    if (!resized) {
      reply(input.reply, std::move(resized));
      return;
    }
  }
  // A request for control alone ends here, with control and size already settled.
  if (!input.data) {
    reply_ok(input.reply);
    return;
  }
  reply(input.reply, send_to_writer(state.writer_queue, state.stop_signal, std::move(*input.data)));
}

void handle_detach(ActorState& state, const messages::Detach& detach) {
  SubscriberSet& set = state.subscribers;
  auto subscriber = set.subscribers.find(detach.attachment_id);
  // A live signal means this entry replaced the one that detached.
  if (subscriber == set.subscribers.end() || !fired(subscriber->second.detach_signal)) return;
  // Erased before the election, so that the departed controller cannot be chosen again.
  set.subscribers.erase(subscriber);
  if (set.controller == detach.attachment_id) replace_lost_controller(state.stop_signal, set);
}

Result<void> check_controller_rule(const SubscriberSet& set, const std::optional<std::string>& attachment_id) {
  if (!attachment_id) {
    if (set.controller) return fail("terminal input requires the active controller attachment");
    return {};
  }
  // An empty controller differs from any id, so naming an attachment is refused even while nobody
  // controls the terminal.
  if (set.controller != attachment_id)
    return fail(cat("attachment ", *attachment_id, " is not the terminal controller"));
  return {};
}

void handle_write(ActorState& state, messages::Write write) {
  auto allowed = check_controller_rule(state.subscribers, write.attachment_id);
  if (!allowed) {
    reply(write.reply, std::move(allowed));
    return;
  }
  reply(write.reply, send_to_writer(state.writer_queue, state.stop_signal, std::move(write.data)));
}

void handle_resize(ActorState& state, const messages::Resize& resize) {
  auto allowed = check_controller_rule(state.subscribers, resize.attachment_id);
  if (!allowed) {
    reply(resize.reply, std::move(allowed));
    return;
  }
  reply(resize.reply, apply_resize(state, resize.cols, resize.rows));
}

Result<void> apply_resize(ActorState& state, std::uint16_t cols, std::uint16_t rows) {
  // Refused before the window changes: a zero-sized pseudo-terminal would
  // disagree with the emulator and the recorded size.
  if (cols == 0 || rows == 0) return fail("terminal dimensions must be positive");
  auto window = state.master->resize(PtySize{.rows = rows, .cols = cols, .pixel_width = 0, .pixel_height = 0});
  if (!window) return window;
  // The result is held back until the replies are flushed, so that answers the emulator has
  // already produced reach the writer even when its resize fails.
  auto emulator = state.emulator->resize(cols, rows);
  auto replies = flush_pty_replies(state.emulator->effects(), state.writer_queue, state.stop_signal);
  if (!replies) return replies;
  if (!emulator) return emulator;
  // Recorded only once window and emulator have both accepted the size. After an earlier failure
  // the old size stands, so the next input at the new size still differs and tries again.
  record_size(state, cols, rows);
  // Formatted after the emulator's resize, so the checkpoint redraws the screen at the size the
  // event announces.
  auto checkpoint = format_screen(*state.emulator, ScreenEmit::Vt);
  if (!checkpoint) return fail(std::move(checkpoint).error());
  state.broadcast(events::Resized{cols, rows, state.subscribers.generation, std::move(*checkpoint)});
  return {};
}

}  // namespace brindlex
