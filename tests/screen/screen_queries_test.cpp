// The row read and the snapshot as the actor serves them: row counts, the
// JSON size budgets with their edges, and the copies of the terminal record.
#include "screen/screen_queries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"
#include "ghostty/test_emulator.h"
#include "json/writer.h"
#include "protocol/frame.h"

namespace brindlex {
namespace {

using testing::info_titled;
using testing::make_emulator;

using Lines = std::vector<std::string>;

// Holds the terminal record that each read copies into its result. The emulator is left to the
// tests because its size matters to them.
class ScreenRowsTest : public ::testing::Test {
 protected:
  Result<ScreenRows> read(const Emulator& emulator, std::optional<std::uint16_t> rows) {
    return read_screen_rows(emulator, info, rows);
  }
  PoisonRwLock<TerminalInfo> info{info_titled("rows")};
};

TEST_F(ScreenRowsTest, WithoutACountReadsTheVisibleScreenTopFirst) {
  Emulator emulator = make_emulator(20, 4);
  // Trailing blanks are trimmed while leading ones and empty rows stay. The closing sequence
  // counts from one, so row 2, column 3 is reported as y 1, x 2.
  emulator.feed("one\r\ntwo  \r\n\r\n  four\x1b[2;3H");
  ScreenRows rows = read(emulator, std::nullopt).value();
  EXPECT_EQ(rows.lines, (Lines{"one", "two", "", "  four"}));
  EXPECT_EQ(rows.cursor_x, 2);
  EXPECT_EQ(rows.cursor_y, 1);
  EXPECT_EQ(rows.terminal, info_titled("rows"));
}

TEST_F(ScreenRowsTest, CountsReachIntoTheScrollbackOldestFirst) {
  Emulator emulator = make_emulator(20, 3);
  emulator.feed("1\r\n2\r\n3\r\n4\r\n5");
  EXPECT_EQ(read(emulator, 2).value().lines, (Lines{"4", "5"}));
  // A count beyond the five rows that exist returns just those. The cursor row still counts from
  // the top of the visible screen: 2, although its line has index 4 in the result.
  EXPECT_EQ(read(emulator, 41943).value().lines, (Lines{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(read(emulator, 41943).value().cursor_y, 2);
}

// Zero is not a way to ask for the visible screen; that is what std::nullopt does.
TEST_F(ScreenRowsTest, ZeroRowsIsRefused) {
  Emulator emulator = make_emulator(20, 3);
  Result<ScreenRows> rows = read(emulator, 0);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().to_string(), "row count must be positive");
}

TEST_F(ScreenRowsTest, MoreRowsThanTheAllowanceFitsAreRefusedBeforeFormatting) {
  // At 25 bytes a row plus 2, 41943 rows need 1048577 bytes, one more than the limit, before any
  // text is counted. The same count passes on a shorter terminal, so the rows that exist are what
  // matters.
  Emulator emulator = make_emulator(1, 41943);
  Result<ScreenRows> rows = read(emulator, 41943);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().to_string(), "rows exceed 1048576 byte limit");
}

// The read needs the record as well as the rows, so a poisoned lock fails it even though the
// emulator is intact.
TEST_F(ScreenRowsTest, PoisonedRecordFails) {
  Emulator emulator = make_emulator(20, 3);
  testing::poison(info);
  Result<ScreenRows> rows = read(emulator, std::nullopt);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().to_string(), "terminal info lock poisoned");
}

// Sixteen rows as wide as a terminal gets: fifteen full rows of 'a' leave
// 1048576 - (25 * 16 + 2) - 15 * 65537 = 65119 bytes of budget, so the last
// row fits up to 65117 characters (plus its two quotes).
class RowBudgetTest : public ScreenRowsTest {
 protected:
  static constexpr std::uint16_t width = 65535;
  Result<ScreenRows> read_with_last_row(std::size_t last_row, char fill = 'a') {
    Emulator emulator = make_emulator(width, 16);
    // Fed without line breaks: the text wraps at the full width, so the rest lands in the
    // sixteenth row.
    emulator.feed(std::string(std::size_t{width} * 15, fill) + std::string(last_row, fill));
    return read(emulator, std::nullopt);
  }
};

TEST_F(RowBudgetTest, RowsUpToTheBudgetAreReturned) {
  Result<ScreenRows> rows = read_with_last_row(65117);
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->lines.size(), 16u);
  EXPECT_EQ(rows->lines.back().size(), 65117u);
}

// 65118 characters and two quotes make 65120 bytes against the 65119 left. No shortened list of
// rows is returned.
TEST_F(RowBudgetTest, OneByteOverTheBudgetFailsTheWholeRead) {
  Result<ScreenRows> rows = read_with_last_row(65118);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().to_string(), "rows exceed 1048576 byte limit");
}

// Here the characters alone exceed the 65119 bytes left, so the formatter runs out of buffer
// before the quotes are counted, and the message differs from the one above.
TEST_F(RowBudgetTest, ARowLargerThanTheRoomLeftIsAFormattingFailure) {
  Result<ScreenRows> rows = read_with_last_row(65120);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().to_string(),
            "rows exceed 1048576 byte limit or formatting failed: Ghostty output buffer is too small");
}

TEST_F(RowBudgetTest, EscapedCharactersCountTwice) {
  // Eight full rows: 25 * 8 + 2 + 8 * 65537 fits, but backslashes double.
  Emulator plain = make_emulator(width, 8);
  plain.feed(std::string(std::size_t{width} * 8, 'a'));
  EXPECT_TRUE(read(plain, std::nullopt));

  Emulator escaped = make_emulator(width, 8);
  // Each backslash takes two bytes in JSON, so a row costs 2 * 65535 + 2 = 131072 bytes. Eight
  // rows use up the whole 1048576, and the allowance of 202 bytes goes over it.
  escaped.feed(std::string(std::size_t{width} * 8, '\\'));
  Result<ScreenRows> rows = read(escaped, std::nullopt);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().to_string(), "rows exceed 1048576 byte limit");
}

TEST(ScreenSnapshotTest, HoldsTextCheckpointCursorAndRecord) {
  Emulator emulator = make_emulator(80, 24);
  emulator.feed("hello\r\nworld");
  PoisonRwLock<TerminalInfo> info{info_titled("snap")};
  ScreenSnapshot snapshot = take_screen_snapshot(emulator, info).value();
  EXPECT_EQ(snapshot.text, "hello\nworld");
  EXPECT_EQ(snapshot.cursor_x, 5);
  EXPECT_EQ(snapshot.cursor_y, 1);
  // The checkpoint must end by placing the cursor, counted from one: x 5, y 1 becomes row 2,
  // column 6.
  const std::string cursor = "\x1b[2;6H";
  // Without this check a shorter checkpoint would make the subtraction below wrap around and
  // substr throw.
  ASSERT_GE(snapshot.checkpoint.size(), cursor.size());
  EXPECT_EQ(snapshot.checkpoint.substr(snapshot.checkpoint.size() - cursor.size()), cursor);
  EXPECT_EQ(snapshot.terminal, info_titled("snap"));
}

TEST(ScreenSnapshotTest, CheckpointReplaysToTheSnapshotCursorUnderOriginMode) {
  Emulator emulator = make_emulator(80, 24);
  emulator.feed("\x1b[5;20r\x1b[?6hABC");
  PoisonRwLock<TerminalInfo> info{info_titled("snap")};
  ScreenSnapshot snapshot = take_screen_snapshot(emulator, info).value();
  EXPECT_EQ(snapshot.cursor_x, 3);
  EXPECT_EQ(snapshot.cursor_y, 4);

  Emulator viewer = make_emulator(80, 24);
  viewer.feed(snapshot.checkpoint);
  EXPECT_EQ(viewer.cursor_x().value(), snapshot.cursor_x);
  EXPECT_EQ(viewer.cursor_y().value(), snapshot.cursor_y);
}

// Rows of 2048 cells of a three-byte character: the text takes 6145 bytes
// a row and the checkpoint about as many, whose base64 is a third more, so
// together they fit a frame up to 584 rows. From 585 rows they do not,
// though the text alone still would; a cell of four characters makes a
// text too large by itself.
TEST(ScreenSnapshotTest, TextAndCheckpointMustFitAFrameTogether) {
  struct Case {
    std::uint16_t rows;
    const char* cell;
    bool fits;
  };
  const Case cases[] = {
      {500, "\u2588", true},
      {584, "\u2588", true},
      {585, "\u2588", false},
      {1024, "\u2588", false},
      {1024, "e\u0301\u0302\u0303", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(cat(c.rows, " rows of ", c.cell));
    Emulator emulator = make_emulator(2048, c.rows);
    std::string screen;
    for (std::size_t i = 0; i < std::size_t{2048} * c.rows; ++i) screen += c.cell;
    emulator.feed(screen);
    PoisonRwLock<TerminalInfo> info{info_titled("big")};
    Result<ScreenSnapshot> snapshot = take_screen_snapshot(emulator, info);
    if (!c.fits) {
      EXPECT_EQ(snapshot ? cat("a text of ", snapshot->text.size(), " bytes and a checkpoint of ",
                               snapshot->checkpoint.size())
                         : snapshot.error().to_string(),
                "failed to send the snapshot answer of more than 8388608 bytes: frame exceeds 8388608 byte limit");
      continue;
    }
    ASSERT_TRUE(snapshot) << snapshot.error().to_string();
    EXPECT_LE(json::escaped_string_size(snapshot->text) + base64_encoded_size(snapshot->checkpoint.size()) + 2,
              std::size_t{max_frame_payload});
    Emulator viewer = make_emulator(2048, c.rows);
    viewer.feed(snapshot->checkpoint);
    EXPECT_EQ(take_screen_snapshot(viewer, info).value().text, snapshot->text) << "the checkpoint is whole";
  }
}

// The snapshot reports a poisoned record with the same error as the row read.
TEST(ScreenSnapshotTest, PoisonedRecordFails) {
  Emulator emulator = make_emulator(80, 24);
  PoisonRwLock<TerminalInfo> info{info_titled("snap")};
  testing::poison(info);
  Result<ScreenSnapshot> snapshot = take_screen_snapshot(emulator, info);
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().to_string(), "terminal info lock poisoned");
}

}  // namespace
}  // namespace brindlex
