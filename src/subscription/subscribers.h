// The subscriptions of one terminal, who controls it (the rules by which
// control moves and writes are admitted), and the delivery of events to
// them.
//
// Owned by the terminal's actor thread alone. An observer that cannot keep
// up loses its subscription; a controller that cannot keep up holds the
// actor back until its client reads, detaches or the terminal stops.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/error.h"
#include "protocol/terminal_info.h"
#include "subscription/terminal_event.h"

namespace brindlex {

struct Subscriber {
  Sender<TerminalEvent> events;        // the Attachment holds the receiving end
  SignalReceiver detach_signal;        // fires when the Attachment lets go
  std::uint64_t controller_since = 0;  // generation it last became controller; 0: never
  Role role = Role::Observer;
};

struct SubscriberSet {
  // Ordered by attachment id, which fixes delivery order and election
  // tie-breaks from run to run.
  std::map<std::string, Subscriber> subscribers;
  std::optional<std::string> controller;
  std::uint64_t generation = 0;  // raised at every change of controller

  // generation + 1, saturating.
  void raise_generation();

  // A subscription as controller under `attachment_id`: control moves to
  // it unless it has it already. Fails with "terminal already has
  // controller {controller}" when another controls and `takeover` is
  // false. The new controller's entry is not touched: it may not exist yet.
  Result<void> claim_control(const std::string& attachment_id, bool takeover);
  // Input from `subscriber` moves control to it; false when it had it.
  bool hand_control_to(std::map<std::string, Subscriber>::iterator subscriber);
  // Writes and resizes: without an attachment id only while nobody
  // controls the terminal, with one only from the controller.
  Result<void> check_controller_rule(const std::optional<std::string>& attachment_id) const;

 private:
  // The current controller, if still subscribed, steps down to observer; it
  // keeps its controller_since so that it is preferred when control is
  // handed back.
  void demote_controller();
};

// Delivers `event` to every subscriber and drops those that are detached,
// overflowing (observers) or gone; electing again when the controller went.
// Returns at once, dropping nobody, when the stop signal fires.
void broadcast_event(const SignalReceiver& stop_signal, SubscriberSet& set, const TerminalEvent& event);

// Forgets detached subscribers, then makes the most recent former
// controller (an observer when none is left) the controller as of
// `new_generation`. None when nobody is left.
std::optional<std::string> elect_controller(std::map<std::string, Subscriber>& subscribers,
                                            std::uint64_t new_generation);

// After the controller has gone: raise the generation, elect, announce.
void replace_lost_controller(const SignalReceiver& stop_signal, SubscriberSet& set);

}  // namespace brindlex
