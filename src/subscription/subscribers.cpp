/*
 * Keeps the map of subscribers, the controller and the generation in step, and puts events on the
 * subscribers' queues. Subscribing, input and the loss of a controller settle the new controller
 * and generation first, then announce them with ControllerChanged through broadcast. Broadcast in
 * turn removes the subscribers it could not reach, and when the controller is among them, the
 * election leads back into broadcast. A broadcast can therefore erase entries, so no iterator into
 * the map may be used after one.
 */
#include "subscription/subscribers.h"

#include <limits>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace brindlex {

namespace {

// Drop costs the subscriber its entry; Stopped ends the whole broadcast with nobody removed.
enum class Delivery { Delivered, Drop, Stopped };

// An observer is not waited for: when its queue is full, try_send fails at once and the
// subscription is lost.
Delivery deliver_to_observer(const Subscriber& subscriber, const TerminalEvent& event) {
  TerminalEvent copy = clone_terminal_event(event);
  return subscriber.events.try_send(std::move(copy)) ? Delivery::Delivered : Delivery::Drop;
}

// The controller's queue is waited on, but never past the stop signal or
// its own detach.
Delivery deliver_to_controller(const SignalReceiver& stop_signal, const Subscriber& subscriber,
                               const TerminalEvent& event) {
  expected<void, Cut> sent =
      send_unless(subscriber.events, clone_terminal_event(event), {stop_signal, subscriber.detach_signal});
  if (sent) return Delivery::Delivered;
  // The number is the signal's position in the list given to send_unless: 0 is the stop signal,
  // and any other failure concerns this subscriber alone.
  return sent.error().signal == 0 ? Delivery::Stopped : Delivery::Drop;
}

// Forgets detached subscribers, then makes the most recent former
// controller (an observer when none is left) the controller as of
// `new_generation`. None when nobody is left.
std::optional<std::string> elect_controller(std::map<std::string, Subscriber>& subscribers,
                                            std::uint64_t new_generation) {
  std::erase_if(subscribers, [](const auto& entry) { return fired(entry.second.detach_signal); });
  auto chosen = subscribers.end();
  for (auto it = subscribers.begin(); it != subscribers.end(); ++it) {
    // With a at 2, b at 5 and c at 0, b wins. `>=` gives a tie to the later id, so if all three
    // are at 0, c wins.
    if (chosen == subscribers.end() || it->second.controller_since >= chosen->second.controller_since) chosen = it;
  }
  if (chosen == subscribers.end()) return std::nullopt;
  chosen->second.role = Role::Controller;
  chosen->second.controller_since = new_generation;
  return chosen->first;
}

}  // namespace

Result<AttachmentGrant> SubscriberSet::subscribe(const SignalReceiver& stop_signal, const std::string& attachment_id,
                                                 Role role, bool takeover, const ReplayRing& ring, std::uint64_t offset,
                                                 const std::optional<TerminalEvent>& final_event) {
  const bool as_controller = role == Role::Controller;
  if (as_controller) {
    // Control is claimed before the entry exists, so that the entry can record the raised
    // generation as its controller_since.
    RETURN_IF_ERROR(claim_control(attachment_id, takeover));
  }

  ASSIGN_OR_RETURN(ReplayChunk replay, replay_from_offset(ring, offset));

  auto [event_sender, event_receiver] = make_channel<TerminalEvent>(subscriber_queue_capacity);
  auto [detach_sender, detach_receiver] = make_signal();
  // Replacing an entry under the same id releases its queue and signal,
  // which ends the earlier subscription's stream.
  subscribers_.insert_or_assign(attachment_id, Subscriber{std::move(event_sender), std::move(detach_receiver),
                                                          as_controller ? generation_ : 0, role});
  if (as_controller) broadcast(stop_signal, events::ControllerChanged{controller_, generation_});
  if (final_event) {
    // Looked up afresh because broadcast can erase entries. The event goes straight to this queue,
    // since a broadcast would repeat it to everybody else.
    auto subscriber = subscribers_.find(attachment_id);
    if (subscriber != subscribers_.end()) (void)subscriber->second.events.try_send(clone_terminal_event(*final_event));
  }
  // Until this return both client ends are held here, so the broadcast above finds the new entry's
  // detach signal unfired.
  return AttachmentGrant{std::move(event_receiver), std::move(detach_sender), generation_, std::move(replay)};
}

Result<void> SubscriberSet::take_control_by_input(const SignalReceiver& stop_signal, const std::string& attachment_id) {
  auto subscriber = subscribers_.find(attachment_id);
  if (subscriber == subscribers_.end()) return fail(cat("attachment ", attachment_id, " is not subscribed"));
  // Nothing is announced when the sender already had control, so a controller's repeated input
  // raises no events.
  if (hand_control_to(subscriber)) broadcast(stop_signal, events::ControllerChanged{controller_, generation_});
  return {};
}

void SubscriberSet::detach(const SignalReceiver& stop_signal, const std::string& attachment_id) {
  auto subscriber = subscribers_.find(attachment_id);
  if (subscriber == subscribers_.end() || !fired(subscriber->second.detach_signal)) return;
  subscribers_.erase(subscriber);
  if (controller_ == attachment_id) replace_lost_controller(stop_signal);
}

Result<void> SubscriberSet::check_controller_rule(const std::optional<std::string>& attachment_id) const {
  if (!attachment_id) {
    if (controller_) return fail("terminal input requires the active controller attachment");
    return {};
  }
  // While nobody controls the terminal, controller_ is empty and differs from any id, so a write
  // that names an attachment is refused then too.
  if (controller_ != attachment_id) return fail(cat("attachment ", *attachment_id, " is not the terminal controller"));
  return {};
}

void SubscriberSet::broadcast(const SignalReceiver& stop_signal, const TerminalEvent& event) {
  // Ids are collected and erased after the loop, because erasing the current entry would
  // invalidate the iteration.
  std::vector<std::string> dropped;
  for (const auto& [id, subscriber] : subscribers_) {
    // A fired signal leaves this at Drop, so a subscriber that has let go is removed here even if
    // its Detach was never served.
    Delivery delivery = Delivery::Drop;
    if (!fired(subscriber.detach_signal)) {
      delivery = subscriber.role == Role::Observer ? deliver_to_observer(subscriber, event)
                                                   : deliver_to_controller(stop_signal, subscriber, event);
    }
    if (delivery == Delivery::Stopped) return;
    if (delivery == Delivery::Drop) dropped.push_back(id);
  }
  // Only the wait on a controller watches the stop signal, so it is checked again before anybody
  // is removed or elected.
  if (fired(stop_signal)) return;
  bool controller_dropped = false;
  for (const std::string& id : dropped) {
    if (controller_ == id) controller_dropped = true;
    subscribers_.erase(id);
  }
  // Elected once all the dropped entries are gone, so that none of them can be chosen.
  if (controller_dropped) replace_lost_controller(stop_signal);
}

void SubscriberSet::raise_generation() {
  // Wrapping round to 0 would give a new controller the mark of one that never controlled, and the
  // lowest rank in an election.
  if (generation_ != std::numeric_limits<std::uint64_t>::max()) ++generation_;
}

Result<void> SubscriberSet::claim_control(const std::string& attachment_id, bool takeover) {
  if (controller_ == attachment_id) return {};
  if (controller_ && !takeover) return fail(cat("terminal already has controller ", *controller_));
  // Demotion finds the old controller through controller_, so it must come before the assignment
  // below.
  demote_controller();
  raise_generation();
  controller_ = attachment_id;
  return {};
}

bool SubscriberSet::hand_control_to(std::map<std::string, Subscriber>::iterator subscriber) {
  if (controller_ == subscriber->first) return false;
  demote_controller();
  raise_generation();
  controller_ = subscriber->first;
  subscriber->second.role = Role::Controller;
  subscriber->second.controller_since = generation_;
  return true;
}

void SubscriberSet::demote_controller() {
  if (!controller_) return;
  auto current = subscribers_.find(*controller_);
  if (current != subscribers_.end()) current->second.role = Role::Observer;
}

void SubscriberSet::replace_lost_controller(const SignalReceiver& stop_signal) {
  raise_generation();
  controller_ = elect_controller(subscribers_, generation_);
  // If this delivery loses the new controller as well, broadcast comes back here with at least one
  // entry fewer, until an election finds nobody and controller_ is empty.
  broadcast(stop_signal, events::ControllerChanged{controller_, generation_});
}

}  // namespace brindlex
