#include "ghostty/effects.h"

#include <stdexcept>

#include "base/strings.h"

namespace brindlex {
namespace {

thread_local WritePtyFault write_pty_fault = nullptr;

void queue_reply(GhosttyEffects& effects, const std::uint8_t* data, std::size_t length) {
  if (data == nullptr) {
    throw std::invalid_argument(cat("Ghostty asked to write ", length, " bytes from a null pointer"));
  }
  std::string_view bytes(reinterpret_cast<const char*>(data), length);
  if (write_pty_fault) write_pty_fault(bytes);
  effects.pty_replies.emplace_back(bytes);
}

}  // namespace

void on_write_pty(GhosttyTerminal, void* user_data, const std::uint8_t* data, std::size_t length) noexcept {
  auto* effects = static_cast<GhosttyEffects*>(user_data);
  // The user data is registered before this callback, so it is never
  // missing; a held failure means the actor is about to end anyway.
  if (effects == nullptr || effects->caught_failure || length == 0) return;
  try {
    queue_reply(*effects, data, length);
  } catch (...) {
    effects->caught_failure = std::current_exception();
  }
}

void on_title_changed(GhosttyTerminal, void* user_data) noexcept {
  if (auto* effects = static_cast<GhosttyEffects*>(user_data)) effects->title_changed = true;
}

void set_write_pty_fault_for_testing(WritePtyFault fault) { write_pty_fault = fault; }

}  // namespace brindlex
