// The whole-screen formatter: plain text, the VT checkpoint and its cursor,
// and what a replay of the checkpoint rebuilds.
#include "ghostty/format_screen.h"

#include <gtest/gtest.h>

#include <string>

#include "ghostty/test_emulator.h"

namespace brindlex {
namespace {

using testing::make_emulator;

// The size test comes first because the unsigned subtraction would wrap around if the tail were
// longer than the text.
bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The 22 unused rows and the blank cells after each word are left out, and rows are joined by a
// bare line feed.
TEST(FormatScreenTest, PlainTextIsTheScreenTrimmed) {
  Emulator emulator = make_emulator(80, 24);
  emulator.feed("hello\r\nworld");
  EXPECT_EQ(format_screen(emulator, ScreenEmit::Plain).value(), "hello\nworld");
}

TEST(FormatScreenTest, EmptyScreenIsEmptyText) {
  Emulator emulator = make_emulator(80, 24);
  EXPECT_EQ(format_screen(emulator, ScreenEmit::Plain).value(), "");
}

// After "ab", two line breaks and four letters, the cursor stands in row 3, column 5, which gives
// the ending 3;5H.
TEST(FormatScreenTest, CheckpointEndsWithTheOneBasedCursor) {
  Emulator emulator = make_emulator(80, 24);
  EXPECT_TRUE(ends_with(format_screen(emulator, ScreenEmit::Vt).value(), "\x1b[1;1H"));
  emulator.feed("ab\r\n\r\nwxyz");
  EXPECT_TRUE(ends_with(format_screen(emulator, ScreenEmit::Vt).value(), "\x1b[3;5H"));
}

TEST(FormatScreenTest, CheckpointReplayedIntoAFreshTerminalRebuildsTheScreen) {
  Emulator original = make_emulator(40, 10);
  // The last sequence parks the cursor at row 2, column 7, away from the end of the text. The
  // zero-based getters below therefore report x 6 and y 1.
  original.feed("\x1b[1;31mred\x1b[0m plain\r\n\ttabbed \x1b[4munder\x1b[0m\r\n\r\n   indented\x1b[2;7H");
  const std::string checkpoint = format_screen(original, ScreenEmit::Vt).value();

  Emulator replayed = make_emulator(40, 10);
  replayed.feed(checkpoint);
  EXPECT_EQ(format_screen(replayed, ScreenEmit::Plain).value(), format_screen(original, ScreenEmit::Plain).value());
  // Comparing the checkpoints as well covers what plain text cannot show, such as colour and
  // underline.
  EXPECT_EQ(format_screen(replayed, ScreenEmit::Vt).value(), checkpoint);
  EXPECT_EQ(replayed.cursor_x().value(), 6);
  EXPECT_EQ(replayed.cursor_y().value(), 1);
}

TEST(FormatScreenTest, InvalidInputComesBackAsReplacementCharacters) {
  Emulator emulator = make_emulator(80, 24);
  // The literal is split because a hex escape takes in all following hex digits, and "b" is one.
  // Each invalid byte yields its own three-byte U+FFFD.
  emulator.feed(
      "a\xff\xfe"
      "b");
  EXPECT_EQ(format_screen(emulator, ScreenEmit::Plain).value(),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace brindlex
