// The answers of the two screen queries: a snapshot of the visible screen
// and a read of the last rows with their scrollback.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/terminal_info.h"

namespace brindlex {

struct ScreenSnapshot {
  TerminalInfo terminal;
  std::string text;        // the visible screen as plain UTF-8 text
  std::string checkpoint;  // VT bytes that redraw the screen and place the cursor
  std::uint16_t cursor_x = 0;
  std::uint16_t cursor_y = 0;
  friend bool operator==(const ScreenSnapshot&, const ScreenSnapshot&) = default;
};

struct ScreenRows {
  TerminalInfo terminal;
  std::vector<std::string> lines;  // oldest first
  std::uint16_t cursor_x = 0;
  std::uint16_t cursor_y = 0;  // within the visible screen, not an index into `lines`
  friend bool operator==(const ScreenRows&, const ScreenRows&) = default;
};

}  // namespace brindlex
