#include "ghostty/format_screen.h"

#include <string_view>

#include "base/strings.h"
#include "base/utf8.h"
#include "ghostty/formatter.h"

namespace brindlex {
namespace {

// Everything a replay needs to rebuild the screen's state, except the
// palette (the viewer's own colours stay) and the cursor (appended by us).
GhosttyFormatterTerminalOptions screen_options(ScreenEmit emit) {
  GhosttyFormatterTerminalOptions options =
      formatter_options(emit == ScreenEmit::Vt ? GHOSTTY_FORMATTER_FORMAT_VT : GHOSTTY_FORMATTER_FORMAT_PLAIN);
  GhosttyFormatterTerminalExtra& extra = options.extra;
  extra.palette = false;
  extra.modes = true;
  extra.scrolling_region = true;
  extra.tabstops = true;
  extra.pwd = true;
  extra.keyboard = true;
  extra.screen.cursor = false;
  extra.screen.style = true;
  extra.screen.hyperlink = true;
  extra.screen.protection = true;
  extra.screen.kitty_keyboard = true;
  extra.screen.charsets = true;
  return options;
}

// Where ESC [ H lands once `screen` is replayed. The formatter restores
// origin mode and the margins before our cursor sequence, so under origin
// mode that is the scroll region's top-left corner, which the library does
// not report: a scratch terminal of the same size replays the screen and
// tells.
Result<CursorPosition> replayed_home(const Emulator& emulator, std::string_view screen) {
  ASSIGN_OR_RETURN(bool origin, emulator.origin_mode());
  if (!origin) return CursorPosition{};
  ASSIGN_OR_RETURN(std::uint16_t cols, emulator.columns());
  ASSIGN_OR_RETURN(std::uint16_t rows, emulator.screen_rows());
  ASSIGN_OR_RETURN(Emulator scratch, Emulator::create(cols, rows, 0));
  scratch.feed(screen);
  scratch.feed("\x1b[H");
  return scratch.cursor();
}

// One-based from home. Under origin mode the cursor can sit outside the
// region only when a restore put it there; no position sequence reaches it,
// so it goes to the region's nearest edge.
unsigned from_home(std::uint16_t position, std::uint16_t home) {
  return position > home ? unsigned{position} - home + 1 : 1;
}

Result<std::string> cursor_sequence(const Emulator& emulator, std::string_view screen) {
  ASSIGN_OR_RETURN(std::uint16_t row, emulator.cursor_y());
  ASSIGN_OR_RETURN(std::uint16_t column, emulator.cursor_x());
  ASSIGN_OR_RETURN(CursorPosition home, replayed_home(emulator, screen));
  return cat('\x1b', '[', from_home(row, home.y), ';', from_home(column, home.x), 'H');
}

// The formatter is gone once the bytes are ours.
Result<std::string> formatted_bytes(const Emulator& emulator, ScreenEmit emit) {
  ASSIGN_OR_RETURN(Formatter formatter, Formatter::create(emulator, screen_options(emit)));
  return formatter.format();
}

}  // namespace

Result<std::string> format_screen(const Emulator& emulator, ScreenEmit emit) {
  ASSIGN_OR_RETURN(std::string bytes, formatted_bytes(emulator, emit));
  std::string text = utf8_lossy(bytes);
  if (emit == ScreenEmit::Vt) {
    ASSIGN_OR_RETURN(std::string cursor, cursor_sequence(emulator, text));
    text.append(cursor);
  }
  return text;
}

}  // namespace brindlex
