// The snapshot query: the visible screen as plain text, the VT checkpoint
// that redraws it, the cursor and a copy of the terminal's record. Runs on
// the terminal's actor, which alone touches the Emulator.
#pragma once

#include "base/error.h"
#include "base/poison_lock.h"
#include "ghostty/emulator.h"
#include "protocol/terminal_info.h"
#include "screen/screen.h"

namespace brindlex {

// The body of the actor's Snapshot handler. Fails with the formatter's
// errors, "terminal info lock poisoned", or a failed cursor read.
Result<ScreenSnapshot> take_screen_snapshot(const Emulator& emulator, PoisonRwLock<TerminalInfo>& info);

}  // namespace brindlex
