/*
 * Builds each text in full and hands it to write_stdout in one call. A snapshot is drawn line by
 * line between a header and a footer. A replay chunk becomes a line of offsets followed by its
 * bytes, which are first repaired to UTF-8 and then escaped character by character. Both paths
 * escape what the terminal's child printed before it joins the text.
 */
#include "client/playground_output.h"

#include <optional>

#include "base/debug_text.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "client/std_streams.h"
#include "protocol/terminal_info.h"

namespace brindlex {

const std::string_view playground_help_text =
    "  new [PROGRAM ARGS...]  create a terminal (default: your shell)\n"
    "  list                  list persistent terminals\n"
    "  use ID                choose the active terminal\n"
    "  run COMMAND           send a command and show parsed screen state\n"
    "  send TEXT             send bytes without Enter\n"
    "  screen [ID]           inspect authoritative libghostty state\n"
    "  replay [ID] [OFFSET]  inspect bounded raw replay safely\n"
    "  resize COLS ROWS      resize active PTY and parser together\n"
    "  wait [MILLISECONDS]   wait and show active screen\n"
    "  kill [ID]             terminate and remove a terminal\n"
    "  demo                   run parser/query-response demo\n"
    "  help | quit            quit stops the service and all terminals\n";

std::string screen_text(const ScreenSnapshot& snapshot) {
  const TerminalInfo& info = snapshot.terminal;
  std::string text = cat("\n╭─ terminal ", info.id, " · ", info.cols, "x", info.rows, " · cursor ", snapshot.cursor_x,
                         ",", snapshot.cursor_y, " · ", debug_terminal_lifecycle(info.lifecycle), "\n");
  std::string_view rest = snapshot.text;
  while (!rest.empty()) {
    // A last line without a line feed gives npos here, and substr then takes all that is left.
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Only the carriage return of a line ending goes: "a\r\nb\r" gives "a" and then "b\r", whose
    // carriage return is left to escape_controls.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // The cells hold what the child printed, C1 controls among them.
    text += cat("│ ", escape_controls(line), "\n");
    // After a final line feed nothing is left and the loop ends, so "a\n\nb\n" draws three lines,
    // the empty middle one included, and no fourth.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return text + cat("╰─ checkpoint ", snapshot.checkpoint.size(), " bytes\n");
}

std::string escape_replay_data(std::string_view bytes) {
  // The loop below walks views into this string, so it must outlive them.
  const std::string text = utf8_lossy(bytes);
  std::string escaped;
  escaped.reserve(text.size());
  for (std::string_view rest = text; !rest.empty();) {
    // Valid throughout: the lossy repair left nothing else.
    const Utf8Char ch = *decode_utf8(rest);
    rest.remove_prefix(ch.length);
    const char32_t c = ch.code_point;
    if (c == '\t') {
      escaped += "\\t";
    } else if (c == '\r') {
      escaped += "\\r";
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\\' || c == '\'' || c == '"') {
      // The cast loses nothing, as only three ASCII characters get here.
      escaped += {'\\', static_cast<char>(c)};
    } else if (c >= 0x20 && c <= 0x7e) {
      escaped.push_back(static_cast<char>(c));
    } else {
      // Takes the remaining controls, DEL and everything beyond ASCII, so an invalid sequence,
      // already U+FFFD after the repair, shows up as an escape too.
      append_unicode_escape(escaped, c);
    }
  }
  return escaped;
}

std::string replay_text(const ReplayChunk& chunk) {
  return cat("raw ", chunk.available_offset, "..", chunk.end_offset, " (requested ", chunk.requested_offset,
             ", truncated=", chunk.truncated ? "true" : "false", ")\n", escape_replay_data(chunk.data), "\n");
}

Result<void> print_playground_help() { return write_stdout(playground_help_text); }
Result<void> print_screen(const ScreenSnapshot& snapshot) { return write_stdout(screen_text(snapshot)); }
Result<void> print_replay(const ReplayChunk& chunk) { return write_stdout(replay_text(chunk)); }

}  // namespace brindlex
