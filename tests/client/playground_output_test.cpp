// What the playground prints: the help text's columns, a snapshot in its
// box, and a replay with its escapes.
#include "client/playground_output.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace brindlex {
namespace {

// Checks printed text down to the single space and newline. The help text is split into lines and
// measured by column, while screen_text and replay_text get hand-made values and are compared as
// whole strings. Splitting with getline yields no empty last line after a final newline.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(PlaygroundHelpTest, ListsEachCommandWithItsDescriptionInItsColumn) {
  // The descriptions of new, demo and help | quit begin one column later.
  const std::pair<std::string, std::size_t> syntax_and_column[] = {
      {"new [PROGRAM ARGS...]", 25},
      {"list", 24},
      {"use ID", 24},
      {"run COMMAND", 24},
      {"send TEXT", 24},
      {"screen [ID]", 24},
      {"replay [ID] [OFFSET]", 24},
      {"resize COLS ROWS", 24},
      {"wait [MILLISECONDS]", 24},
      {"kill [ID]", 24},
      {"demo", 25},
      {"help | quit", 25},
  };
  // Checked on the raw text, because lines_of gives the same lines with or without the last
  // newline.
  ASSERT_TRUE(playground_help_text.ends_with('\n'));
  const std::vector<std::string> lines = lines_of(playground_help_text);
  // Must stop the test on a mismatch, as the loop indexes the table by line number.
  ASSERT_EQ(lines.size(), std::size(syntax_and_column));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& [syntax, column] = syntax_and_column[i];
    const std::string& line = lines[i];
    EXPECT_EQ(line.substr(0, 2 + syntax.size()), "  " + syntax) << line;
    // Columns count from 0 and include the indent of two. "new [PROGRAM ARGS...]" is 21 long, so
    // the search starts at 23 and finds the description at 25.
    EXPECT_EQ(line.find_first_not_of(' ', 2 + syntax.size()), column) << line;
    EXPECT_NE(line.back(), ' ') << line;
  }
  EXPECT_EQ(playground_help_text.find("exit"), std::string_view::npos);
}

// The numbers all differ, so swapped columns and rows or cursor coordinates would show. Of the
// checkpoint only the size, 42, is printed.
ScreenSnapshot snapshot_with_text(std::string text) {
  ScreenSnapshot snapshot;
  snapshot.terminal.id = 17;
  snapshot.terminal.cols = 100;
  snapshot.terminal.rows = 30;
  snapshot.terminal.lifecycle = lifecycle::Exited{3};
  snapshot.text = std::move(text);
  snapshot.checkpoint = std::string(42, 'x');
  snapshot.cursor_x = 5;
  snapshot.cursor_y = 2;
  return snapshot;
}

TEST(PrintScreenTest, DrawsTheSnapshotLinesInABox) {
  const std::string top = "\n╭─ terminal 17 · 100x30 · cursor 5,2 · Exited { exit_code: Some(3) }\n";
  const std::string bottom = "╰─ checkpoint 42 bytes\n";
  // A final newline ends a row and opens no new one, so "\n" alone is one empty row. A carriage
  // return is dropped only right before a newline; elsewhere it is escaped. The last text is split
  // in two literals because "\x9b2" would be read as one longer hex escape.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"$ ls", "│ $ ls\n"},
      {"a\nb\n", "│ a\n│ b\n"},
      {"a\r\nb\r\n", "│ a\n│ b\n"},
      {"a\n\n\nb", "│ a\n│ \n│ \n│ b\n"},
      {"\n", "│ \n"},
      {"a\rb\r", "│ a\\u{d}b\\u{d}\n"},
      {"\xc2\x9b"
       "2J\x1b[31m\x7f",
       "│ \\u{9b}2J\\u{1b}[31m\\u{7f}\n"},
  };
  for (const auto& [text, body] : cases) EXPECT_EQ(screen_text(snapshot_with_text(text)), top + body + bottom) << text;

  ScreenSnapshot failed = snapshot_with_text("");
  failed.terminal.lifecycle = lifecycle::Failed{"no \"sh\""};
  failed.checkpoint.clear();
  EXPECT_EQ(screen_text(failed),
            "\n╭─ terminal 17 · 100x30 · cursor 5,2 · Failed { message: \"no \\\"sh\\\"\" }\n╰─ checkpoint 0 bytes\n");
}

TEST(PrintReplayTest, EscapesEverythingButPrintableAscii) {
  // Valid UTF-8 is escaped by code point, not by byte. The stray byte 0xff becomes U+FFFD, and so
  // does the cut-off pair e2 94, as one character. The explicit length 4 keeps the leading zero
  // byte.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a\tb\xff", R"(a\tb\u{fffd})"},
      {"\x1b[31mred\x1b[0m\r\n", R"(\u{1b}[31mred\u{1b}[0m\r\n)"},
      {R"(say "it's" \o/)", R"(say \"it\'s\" \\o/)"},
      {std::string("\0\x7f~ ", 4), R"(\u{0}\u{7f}~ )"},
      {"\xc3\xa9\xe2\x94\x82\xf0\x9f\x98\x80", R"(\u{e9}\u{2502}\u{1f600})"},
      {"\xe2\x94", R"(\u{fffd})"},
  };
  for (const auto& [data, escaped] : cases) {
    // The range is printed from the chunk's fields and not worked out from its data: 12..40
    // appears even where the data is empty. Here the start, 12, lies past the requested 10, and
    // truncated is true.
    EXPECT_EQ(replay_text(ReplayChunk{data, 10, 12, 40, true}),
              "raw 12..40 (requested 10, truncated=true)\n" + escaped + "\n")
        << escaped;
  }
  EXPECT_EQ(replay_text(ReplayChunk{"ok", 0, 0, 2, false}), "raw 0..2 (requested 0, truncated=false)\nok\n");
}

}  // namespace
}  // namespace brindlex
