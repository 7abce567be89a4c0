#include "subscription/attachment.h"

#include <utility>

namespace brindlex {

Attachment::Attachment(AttachmentGrant granted, DetachSender send_detach, std::string attachment_id, Role role,
                       TerminalInfo terminal)
    : granted_(std::move(granted)),
      send_detach_(std::move(send_detach)),
      attachment_id_(std::move(attachment_id)),
      role_(role),
      terminal_(std::move(terminal)) {}

Attachment::Attachment(Attachment&& other) noexcept
    : granted_(std::move(other.granted_)),
      send_detach_(std::exchange(other.send_detach_, nullptr)),
      attachment_id_(std::move(other.attachment_id_)),
      role_(other.role_),
      terminal_(std::move(other.terminal_)),
      released_(std::exchange(other.released_, true)) {}

Attachment& Attachment::operator=(Attachment&& other) noexcept {
  if (this != &other) {
    release();
    granted_ = std::move(other.granted_);
    send_detach_ = std::exchange(other.send_detach_, nullptr);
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
// moved-from attachment is marked released and so does nothing.
void Attachment::release() {
  if (released_) return;
  released_ = true;
  granted_.detach_signal.reset();
  if (send_detach_) send_detach_(attachment_id_);
  granted_.events.reset();
  send_detach_ = nullptr;
}

}  // namespace brindlex
