// The answers of a terminal's read queries in their decoded form, as the
// engine makes them and the client gets them back: the screen snapshot,
// the row read and the raw replay. On the wire they travel as
// Response::Snapshot, Response::Rows and Response::Replay, their byte
// strings in base64. Plain values that own everything in them; any thread.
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

// The kept output of a terminal from a requested offset on.
struct ReplayChunk {
  std::string data;  // raw output bytes
  std::uint64_t requested_offset = 0;
  std::uint64_t available_offset = 0;  // where `data` starts
  std::uint64_t end_offset = 0;        // the output tail after `data`
  bool truncated = false;              // the requested offset had been evicted

  friend bool operator==(const ReplayChunk&, const ReplayChunk&) = default;
};

}  // namespace brindlex
