#include "ghostty/format_screen.h"

#include <memory>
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

// ESC [ 65535 ; 65535 H
constexpr std::size_t longest_cursor_sequence = 14;

// The library's bytes, made valid UTF-8, when they fit in `limit`, with
// room for the cursor sequence behind them. Only the pages the formatter
// writes of the buffer cost memory, and only what it wrote is copied out;
// the formatter is gone once the bytes are ours.
Result<std::optional<std::string>> valid_formatted_text(const Emulator& emulator, ScreenEmit emit, std::size_t limit) {
  ASSIGN_OR_RETURN(Formatter formatter, Formatter::create(emulator, screen_options(emit)));
  const auto buffer = std::make_unique_for_overwrite<char[]>(limit);
  ASSIGN_OR_RETURN(std::optional<std::size_t> written, formatter.format_within(buffer.get(), limit));
  if (!written) return std::optional<std::string>();
  const std::string_view bytes(buffer.get(), *written);
  std::string text;
  if (is_valid_utf8(bytes)) {
    text.reserve(bytes.size() + (emit == ScreenEmit::Vt ? longest_cursor_sequence : 0));
    text.assign(bytes);
  } else {
    text = utf8_lossy(bytes);
  }
  if (text.size() > limit) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

}  // namespace

Result<std::optional<std::string>> format_screen(const Emulator& emulator, ScreenEmit emit, std::size_t limit) {
  ASSIGN_OR_RETURN(std::optional<std::string> text, valid_formatted_text(emulator, emit, limit));
  if (!text || emit == ScreenEmit::Plain) return text;
  ASSIGN_OR_RETURN(std::string cursor, cursor_sequence(emulator, *text));
  if (cursor.size() > limit - text->size()) return std::optional<std::string>();
  text->append(cursor);
  return text;
}

}  // namespace brindlex
