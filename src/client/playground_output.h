// What the playground shows: its help text, a screen snapshot drawn in a
// box, and a raw replay with every byte that is not plain printable ASCII
// escaped. The *_text functions are pure; the print_* functions write the
// same texts to standard output. Single-threaded front end.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/query_answers.h"

namespace brindlex {

// Twelve lines: each command with its description (`exit` is not listed).
extern const std::string_view playground_help_text;

// "\n╭─ terminal {id} · {cols}x{rows} · cursor {x},{y} · {lifecycle}\n", one
// "│ {line}\n" per line of the text (a carriage return before a line feed
// dropped, no empty line after a final line feed, the line's controls
// escaped as escape_controls does), then "╰─ checkpoint {n} bytes\n".
std::string screen_text(const ScreenSnapshot& snapshot);

// "raw {available}..{end} (requested {requested}, truncated={bool})\n", then
// the data escaped by escape_replay_data and a line feed.
std::string replay_text(const ReplayChunk& chunk);

// The bytes as UTF-8 (each invalid sequence one U+FFFD), every character
// escaped: \t \r \n, backslash and both quotes after a backslash, 0x20 to
// 0x7E as themselves, anything else \u{hex}. ESC [ 3 1 m reads "\u{1b}[31m".
std::string escape_replay_data(std::string_view bytes);

Result<void> print_playground_help();
Result<void> print_screen(const ScreenSnapshot& snapshot);
Result<void> print_replay(const ReplayChunk& chunk);

}  // namespace brindlex
