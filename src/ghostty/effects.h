// GhosttyEffects: what the library's callbacks hand back to a terminal's
// actor, and the two callbacks themselves.
//
// One record per library terminal, registered as its user data; it must
// outlive that terminal (Emulator owns both and frees them in that order).
// The callbacks run on the actor thread inside a feed or resize call, so
// the fields need no lock. No failure ever leaves a callback: it is caught
// there, kept in `caught_failure`, and raised again by the caller once the
// library call has returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <string>
#include <string_view>

#include "ghostty/ghostty_api.h"

namespace brindlex {

struct GhosttyEffects {
  std::exception_ptr caught_failure;    // set at most once; ends the actor
  std::deque<std::string> pty_replies;  // answers to the child's queries, oldest first
  bool title_changed = false;
};

// Write-back: queues a copy of the bytes unless a failure is already held.
void on_write_pty(GhosttyTerminal terminal, void* user_data, const std::uint8_t* data, std::size_t length) noexcept;
// Title change: only marks it; the actor reads the title after the feed.
void on_title_changed(GhosttyTerminal terminal, void* user_data) noexcept;

// Lets a test make the write-back callback fail inside a library call. The
// fault runs on the calling thread's next write-backs while it is set;
// nullptr removes it.
using WritePtyFault = void (*)(std::string_view bytes);
void set_write_pty_fault_for_testing(WritePtyFault fault);

}  // namespace brindlex
