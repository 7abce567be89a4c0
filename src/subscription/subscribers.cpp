#include "subscription/subscribers.h"

#include <limits>
#include <vector>

#include "base/strings.h"

namespace brindlex {

namespace {

enum class Delivery { Delivered, Drop, Stopped };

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
  return sent.error().signal == 0 ? Delivery::Stopped : Delivery::Drop;
}

}  // namespace

void SubscriberSet::raise_generation() {
  if (generation != std::numeric_limits<std::uint64_t>::max()) ++generation;
}

Result<void> SubscriberSet::claim_control(const std::string& attachment_id, bool takeover) {
  if (controller == attachment_id) return {};
  if (controller && !takeover) return fail(cat("terminal already has controller ", *controller));
  demote_controller();
  raise_generation();
  controller = attachment_id;
  return {};
}

bool SubscriberSet::hand_control_to(std::map<std::string, Subscriber>::iterator subscriber) {
  if (controller == subscriber->first) return false;
  demote_controller();
  raise_generation();
  controller = subscriber->first;
  subscriber->second.role = Role::Controller;
  subscriber->second.controller_since = generation;
  return true;
}

Result<void> SubscriberSet::check_controller_rule(const std::optional<std::string>& attachment_id) const {
  if (!attachment_id) {
    if (controller) return fail("terminal input requires the active controller attachment");
    return {};
  }
  if (controller != attachment_id) return fail(cat("attachment ", *attachment_id, " is not the terminal controller"));
  return {};
}

void SubscriberSet::demote_controller() {
  if (!controller) return;
  auto current = subscribers.find(*controller);
  if (current != subscribers.end()) current->second.role = Role::Observer;
}

void broadcast_event(const SignalReceiver& stop_signal, SubscriberSet& set, const TerminalEvent& event) {
  std::vector<std::string> dropped;
  for (const auto& [id, subscriber] : set.subscribers) {
    Delivery delivery = Delivery::Drop;
    if (!fired(subscriber.detach_signal)) {
      delivery = subscriber.role == Role::Observer ? deliver_to_observer(subscriber, event)
                                                   : deliver_to_controller(stop_signal, subscriber, event);
    }
    if (delivery == Delivery::Stopped) return;
    if (delivery == Delivery::Drop) dropped.push_back(id);
  }
  if (fired(stop_signal)) return;
  bool controller_dropped = false;
  for (const std::string& id : dropped) {
    if (set.controller == id) controller_dropped = true;
    set.subscribers.erase(id);
  }
  if (controller_dropped) replace_lost_controller(stop_signal, set);
}

std::optional<std::string> elect_controller(std::map<std::string, Subscriber>& subscribers,
                                            std::uint64_t new_generation) {
  std::erase_if(subscribers, [](const auto& entry) { return fired(entry.second.detach_signal); });
  auto chosen = subscribers.end();
  for (auto it = subscribers.begin(); it != subscribers.end(); ++it) {
    if (chosen == subscribers.end() || it->second.controller_since >= chosen->second.controller_since) chosen = it;
  }
  if (chosen == subscribers.end()) return std::nullopt;
  chosen->second.role = Role::Controller;
  chosen->second.controller_since = new_generation;
  return chosen->first;
}

void replace_lost_controller(const SignalReceiver& stop_signal, SubscriberSet& set) {
  set.raise_generation();
  set.controller = elect_controller(set.subscribers, set.generation);
  broadcast_event(stop_signal, set, events::ControllerChanged{set.controller, set.generation});
}

}  // namespace brindlex
