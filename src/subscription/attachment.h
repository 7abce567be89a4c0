// Attachment: a client's hold on one subscription of one terminal, held by
// a connection thread for the life of the subscription. Releasing it
// detaches the subscriber: first the detach signal is released (from then
// on the actor treats the subscriber as gone), then `Detach` is sent on the
// terminal's command queue (ignored when the actor is gone). Move-only.
#pragma once

#include <string>

#include "base/channel.h"
#include "protocol/terminal_info.h"
#include "subscription/actor_attachment.h"
#include "terminal/actor_message.h"

namespace brindlex {

class Attachment {
 public:
  Attachment(ActorAttachment granted, Sender<ActorMessage> commands, std::string attachment_id, Role role,
             TerminalInfo terminal);
  Attachment(Attachment&&) noexcept = default;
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
  ActorAttachment granted_;
  Sender<ActorMessage> commands_;
  std::string attachment_id_;
  Role role_;
  TerminalInfo terminal_;
  bool released_ = false;
};

}  // namespace brindlex
