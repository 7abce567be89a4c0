// SubscriberSet: the subscriptions of one terminal, who controls it (the
// rules by which control moves and writes are admitted), and the delivery
// of events to them.
//
// Owned by the terminal's actor thread alone. Only its methods change the
// controller, the subscribers' roles and the generation, so that every
// change of controller raises the generation and moves the roles with it.
// An observer that cannot keep up loses its subscription; a controller that
// cannot keep up holds the actor back until its client reads, detaches or
// the terminal stops. A delivery returns at once, dropping nobody, when the
// stop signal fires.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/error.h"
#include "protocol/terminal_info.h"
#include "screen/replay_ring.h"
#include "subscription/attachment.h"
#include "subscription/terminal_event.h"

namespace brindlex {

struct Subscriber {
  Sender<TerminalEvent> events;        // the Attachment holds the receiving end
  SignalReceiver detach_signal;        // fires when the Attachment lets go
  std::uint64_t controller_since = 0;  // generation it last became controller; 0: never
  Role role = Role::Observer;
};

class SubscriberSet {
 public:
  // A subscription under `attachment_id` from output `offset` of `ring`. As
  // controller it takes control, unless it has it already; it fails with
  // "terminal already has controller {controller}" when another controls
  // and `takeover` is false. Then the replay, whose error is the result
  // (a change of control stays in force, unannounced); then the entry,
  // replacing one under the same id (which ends that one's stream); then,
  // as controller, ControllerChanged; then `final_event`, if any, for the
  // new subscriber alone. Nothing comes between the replay and the entry,
  // so the replay ends where the subscriber's first Output starts.
  Result<AttachmentGrant> subscribe(const SignalReceiver& stop_signal, const std::string& attachment_id, Role role,
                                    bool takeover, const ReplayRing& ring, std::uint64_t offset,
                                    const std::optional<TerminalEvent>& final_event);
  // Input from `attachment_id` moves control to it (announced) unless it
  // has it. Fails with "attachment {id} is not subscribed".
  Result<void> take_control_by_input(const SignalReceiver& stop_signal, const std::string& attachment_id);
  // Forgets a subscriber whose Attachment has let go, electing and
  // announcing another controller when it controlled. A live detach signal
  // means the entry replaced the one that detached: it stays.
  void detach(const SignalReceiver& stop_signal, const std::string& attachment_id);
  // Writes and resizes: without an attachment id only while nobody
  // controls the terminal, with one only from the controller.
  Result<void> check_controller_rule(const std::optional<std::string>& attachment_id) const;

  // Delivers `event` to every subscriber and drops those that are detached,
  // overflowing (observers) or gone; electing again when the controller went.
  void broadcast(const SignalReceiver& stop_signal, const TerminalEvent& event);

  // Raised at every change of controller, a change to nobody included.
  std::uint64_t generation() const { return generation_; }

 private:
  // generation + 1, saturating.
  void raise_generation();
  // A subscription as controller: control moves to it unless it has it
  // already. The new controller's entry is not touched: it may not exist
  // yet.
  Result<void> claim_control(const std::string& attachment_id, bool takeover);
  // Input from `subscriber` moves control to it; false when it had it.
  bool hand_control_to(std::map<std::string, Subscriber>::iterator subscriber);
  // The current controller, if still subscribed, steps down to observer; it
  // keeps its controller_since so that it is preferred when control is
  // handed back.
  void demote_controller();
  // After the controller has gone: raise the generation, elect, announce.
  void replace_lost_controller(const SignalReceiver& stop_signal);

  // Ordered by attachment id, which fixes delivery order and election
  // tie-breaks from run to run.
  std::map<std::string, Subscriber> subscribers_;
  std::optional<std::string> controller_;
  std::uint64_t generation_ = 0;
};

}  // namespace brindlex
