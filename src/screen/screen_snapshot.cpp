/*
 * Builds a snapshot in steps, plain text, VT checkpoint, record, then cursor, and returns at the
 * first failure, so a partly filled snapshot is never handed out.
 */
#include "screen/screen_snapshot.h"

#include "ghostty/format_screen.h"

namespace brindlex {

Result<ScreenSnapshot> take_screen_snapshot(const Emulator& emulator, PoisonRwLock<TerminalInfo>& info) {
  ScreenSnapshot snapshot;
  Result<std::string> text = format_screen(emulator, ScreenEmit::Plain);
  if (!text) return fail(std::move(text).error());
  snapshot.text = std::move(*text);
  Result<std::string> checkpoint = format_screen(emulator, ScreenEmit::Vt);
  if (!checkpoint) return fail(std::move(checkpoint).error());
  snapshot.checkpoint = std::move(*checkpoint);
  {
    // The lock is held just for the copy, so writers of the record do not wait for formatting.
    auto record = info.read();
    if (record.poisoned()) return fail("terminal info lock poisoned");
    snapshot.terminal = *record;
  }
  Result<CursorPosition> cursor = emulator.cursor();
  if (!cursor) return fail(std::move(cursor).error());
  snapshot.cursor_x = cursor->x;
  snapshot.cursor_y = cursor->y;
  return snapshot;
}

}  // namespace brindlex
