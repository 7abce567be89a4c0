#include "ghostty/format_screen.h"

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

Result<std::string> cursor_sequence(const Emulator& emulator) {
  ASSIGN_OR_RETURN(std::uint16_t row, emulator.cursor_y());
  ASSIGN_OR_RETURN(std::uint16_t column, emulator.cursor_x());
  return cat('\x1b', '[', unsigned{row} + 1, ';', unsigned{column} + 1, 'H');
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
    ASSIGN_OR_RETURN(std::string cursor, cursor_sequence(emulator));
    text.append(cursor);
  }
  return text;
}

}  // namespace brindlex
