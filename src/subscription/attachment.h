// Attachment: a client's hold on one subscription of one terminal, held by
// a connection thread for the life of the subscription, and
// AttachmentGrant, the part of it the terminal's actor hands out when it
// accepts the subscription; the registry completes the grant into an
// Attachment.
//
// Releasing an Attachment detaches the subscriber: first the detach signal
// is released (from then on the actor treats the subscriber as gone), then
// `Detach` is sent on the terminal's command queue (ignored when the actor
// is gone, given up after a bounded wait when its queue stays full).
// Move-only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/channel.h"
#include "protocol/query_answers.h"
#include "protocol/terminal_info.h"
#include "subscription/terminal_event.h"

namespace brindlex {

struct AttachmentGrant {
  Receiver<TerminalEvent> events;  // the subscriber's queue of 1024 events
  SignalSender detach_signal;      // never sent on; releasing it detaches
  std::uint64_t generation = 0;    // the control generation at subscription
  ReplayChunk replay;              // from the requested offset to the tail
};

// Sends `Detach` with the attachment id on the terminal's command queue,
// waiting a bounded time while it is full, and ignores a queue the actor
// has closed. The terminal makes it (it alone knows its messages,
// terminal/actor_message.h); the Attachment calls it once, at release, and
// lets go of it after.
using DetachSender = std::function<void(const std::string& attachment_id)>;

class Attachment {
 public:
  Attachment(AttachmentGrant granted, DetachSender send_detach, std::string attachment_id, Role role,
             TerminalInfo terminal);
  Attachment(Attachment&& other) noexcept;
  Attachment& operator=(Attachment&&) noexcept;
  ~Attachment();

  const Receiver<TerminalEvent>& events() const { return granted_.events; }
  std::uint64_t generation() const { return granted_.generation; }
  const ReplayChunk& replay() const { return granted_.replay; }
  const std::string& attachment_id() const { return attachment_id_; }
  Role role() const { return role_; }
  const TerminalInfo& terminal() const { return terminal_; }

  // Detaches now; the destructor then does nothing.
  void release();

 private:
  AttachmentGrant granted_;
  DetachSender send_detach_;
  std::string attachment_id_;
  Role role_;
  TerminalInfo terminal_;
  bool released_ = false;
};

}  // namespace brindlex
