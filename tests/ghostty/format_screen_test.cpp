// The whole-screen formatter: plain text, the VT checkpoint and its cursor,
// what a replay of the checkpoint rebuilds, and the limit on its size.
#include "ghostty/format_screen.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ghostty/test_emulator.h"

namespace brindlex {
namespace {

using testing::make_emulator;
using testing::screen_text;

// The size test has to come first: for a tail longer than the text the subtraction would wrap
// around, and compare throws std::out_of_range when its start lies past the end.
bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(FormatScreenTest, PlainTextIsTheScreenTrimmed) {
  Emulator emulator = make_emulator(80, 24);
  emulator.feed("hello\r\nworld");
  EXPECT_EQ(screen_text(emulator, ScreenEmit::Plain).value(), "hello\nworld");
}

TEST(FormatScreenTest, EmptyScreenIsEmptyText) {
  Emulator emulator = make_emulator(80, 24);
  EXPECT_EQ(screen_text(emulator, ScreenEmit::Plain).value(), "");
}

TEST(FormatScreenTest, CheckpointEndsWithTheOneBasedCursor) {
  Emulator emulator = make_emulator(80, 24);
  EXPECT_TRUE(ends_with(screen_text(emulator, ScreenEmit::Vt).value(), "\x1b[1;1H"));
  // "ab" stands on row 1, the two line breaks lead to row 3, and four letters from column 1 leave
  // the cursor at column 5, hence 3;5. The emulator's own cursor_x and cursor_y count from zero.
  emulator.feed("ab\r\n\r\nwxyz");
  EXPECT_TRUE(ends_with(screen_text(emulator, ScreenEmit::Vt).value(), "\x1b[3;5H"));
}

TEST(FormatScreenTest, CheckpointReplayedIntoAFreshTerminalRebuildsTheScreen) {
  Emulator original = make_emulator(40, 10);
  // The last sequence moves the cursor back to row 2, column 7, above the final line of text, so
  // the cursor can't come out right merely because the replayed text happens to end there. Counted
  // from zero that is x 6 and y 1, as checked below.
  original.feed("\x1b[1;31mred\x1b[0m plain\r\n\ttabbed \x1b[4munder\x1b[0m\r\n\r\n   indented\x1b[2;7H");
  const std::string checkpoint = screen_text(original, ScreenEmit::Vt).value();

  Emulator replayed = make_emulator(40, 10);
  replayed.feed(checkpoint);
  EXPECT_EQ(screen_text(replayed, ScreenEmit::Plain).value(), screen_text(original, ScreenEmit::Plain).value());
  // Plain text carries no colours or underlining, so this second comparison is the one that shows
  // the styles surviving the replay.
  EXPECT_EQ(screen_text(replayed, ScreenEmit::Vt).value(), checkpoint);
  EXPECT_EQ(replayed.cursor_x().value(), 6);
  EXPECT_EQ(replayed.cursor_y().value(), 1);
}

// A viewer that replays the checkpoint must see the cursor where the source
// has it, whatever scroll region, margins and origin mode the checkpoint
// restores before the cursor is placed.
TEST(FormatScreenTest, CheckpointReplayPutsTheCursorWhereTheSourceHasIt) {
  struct Case {
    const char* name;
    std::string input;
    std::uint16_t cols = 80;  // the source's size once the input is in
    std::uint16_t rows = 24;
  };
  // With origin mode on, cursor positions count from the region's top row. Where the cursor is
  // moved, the region starts at row 5 and 6;10 means screen row 5 + 6 - 1 = 10; after "hi" the
  // cursor is at row 10, column 12. Replayed as 10;12 with origin mode still on, it would land on
  // row 14 instead.
  const Case cases[] = {
      {"no region", "ABC\x1b[3;7Hxy"},
      {"region, cursor inside", "\x1b[5;20r\x1b[10;7Hxy"},
      {"region, cursor below it", "\x1b[5;20r\x1b[22;3Hxy"},
      {"region with origin mode", "\x1b[5;20r\x1b[?6hABC"},
      {"region with origin mode, cursor moved", "\x1b[5;20r\x1b[?6h\x1b[6;10Hhi"},
      {"region with origin mode, scrolled at its bottom", "\x1b[5;20r\x1b[?6h" + std::string(30, '\n') + "end"},
      {"origin mode switched off again", "\x1b[5;20r\x1b[?6h\x1b[?6l\x1b[3;4Hoff"},
      {"side margins", "\x1b[?69h\x1b[10;30s\x1b[3;40Hx"},
      {"side margins with origin mode", "\x1b[?69h\x1b[10;30s\x1b[?6hABC"},
      {"region and side margins with origin mode", "\x1b[5;20r\x1b[?69h\x1b[10;30s\x1b[?6h\x1b[3;5Hok"},
      {"pending wrap at the right margin with origin mode", "\x1b[5;20r\x1b[?69h\x1b[10;30s\x1b[?6h\x1b[2;21HX"},
      {"pending wrap at the right edge", "\x1b[1;75Hhello"},
      {"region with origin mode, then a resize", "\x1b[5;20r\x1b[?6h\x1b[3;4Hab", 60, 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Emulator source = make_emulator(80, 24);
    source.feed(c.input);
    // The resize comes after the input, so the source carries its region and modes through the
    // change of size. For the cases that keep the default size it asks for 80 by 24 again.
    ASSERT_TRUE(source.resize(c.cols, c.rows));
    const std::string checkpoint = screen_text(source, ScreenEmit::Vt).value();

    Emulator replayed = make_emulator(c.cols, c.rows);
    replayed.feed(checkpoint);
    EXPECT_EQ(screen_text(replayed, ScreenEmit::Plain).value(), screen_text(source, ScreenEmit::Plain).value());
    EXPECT_EQ(replayed.cursor_x().value(), source.cursor_x().value());
    EXPECT_EQ(replayed.cursor_y().value(), source.cursor_y().value());
  }
}

TEST(FormatScreenTest, InvalidInputComesBackAsReplacementCharacters) {
  Emulator emulator = make_emulator(80, 24);
  // The literal is split because a hex escape takes in as many hex digits as follow it, and "b" is
  // one. Neither byte can occur in UTF-8, and each gives its own U+FFFD.
  emulator.feed(
      "a\xff\xfe"
      "b");
  EXPECT_EQ(screen_text(emulator, ScreenEmit::Plain).value(),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
}

// A screen fits a limit of exactly its size, the cursor sequence counted,
// and not one byte less; an empty screen fits no room at all.
TEST(FormatScreenTest, AScreenOverTheLimitIsNone) {
  struct Case {
    const char* name;
    std::string input;
    ScreenEmit emit;
  };
  // The limit counts bytes of output, not of input: the replacement case feeds 4 bytes and yields
  // 1 + 3 + 3 + 1 = 8.
  const Case cases[] = {
      {"plain text", "hello\r\nworld", ScreenEmit::Plain},
      {"empty plain text", "", ScreenEmit::Plain},
      {"replacement characters",
       "a\xff\xfe"
       "b",
       ScreenEmit::Plain},
      {"checkpoint, one byte short of room for its cursor sequence", "ab\r\n\r\nwxyz", ScreenEmit::Vt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Emulator emulator = make_emulator(80, 24);
    emulator.feed(c.input);
    const std::string whole = screen_text(emulator, c.emit).value();
    EXPECT_EQ(format_screen(emulator, c.emit, whole.size()).value(), whole);
    // The empty text has been checked against a limit of 0 by now; going on would compute 0 - 1,
    // which wraps to the largest size.
    if (whole.empty()) continue;
    // Too large a screen is a successful result that holds no text, not an error, so value() on
    // the outer result still works.
    EXPECT_EQ(format_screen(emulator, c.emit, whole.size() - 1).value(), std::nullopt);
  }
}

}  // namespace
}  // namespace brindlex
