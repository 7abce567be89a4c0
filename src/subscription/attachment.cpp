#include "subscription/attachment.h"

#include <utility>

namespace brindlex {

Attachment::Attachment(ActorAttachment granted, Sender<ActorMessage> commands, std::string attachment_id, Role role,
                       TerminalInfo terminal)
    : granted_(std::move(granted)),
      commands_(std::move(commands)),
      attachment_id_(std::move(attachment_id)),
      role_(role),
      terminal_(std::move(terminal)) {}

Attachment& Attachment::operator=(Attachment&& other) noexcept {
  if (this != &other) {
    release();
    granted_ = std::move(other.granted_);
    commands_ = std::move(other.commands_);
    attachment_id_ = std::move(other.attachment_id_);
    role_ = other.role_;
    terminal_ = std::move(other.terminal_);
    released_ = std::exchange(other.released_, true);
  }
  return *this;
}

Attachment::~Attachment() { release(); }

// The signal goes first: the actor ignores a Detach whose subscriber's
// signal is still alive, and from then on delivers nothing to it. A
// moved-from attachment holds neither and so does nothing.
void Attachment::release() {
  if (released_) return;
  released_ = true;
  granted_.detach_signal.reset();
  (void)commands_.send(messages::Detach{attachment_id_});  // a closed queue: the actor is gone
  granted_.events.reset();
  commands_.reset();
}

}  // namespace brindlex
