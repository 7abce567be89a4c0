// The scanner that follows the library's parser: where the sequence or
// character a stream leaves unfinished begins, and where it stops for the
// Emulator to step in: mode settings, an OSC too long, marks on one cell
// past the bound or on a cell it cannot count.
#include "ghostty/vt_scanner.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlex {
namespace {

// Drives the scanner over the whole stream, resuming at the end of each stop until scan() reports
// none, and only then asks what is left open. A stop for uncounted marks is answered with 0 before
// the scan goes on.
std::optional<std::size_t> unfinished_part(const std::string& stream) {
  VtScanner scanner;
  std::size_t from = 0;
  while (std::optional<VtScanner::Stop> stop = scanner.scan(stream, from)) {
    if (stop->kind == VtScanner::Stop::Kind::UncountedMarks) scanner.count_marks(0);
    from = stop->end;
  }
  return scanner.unfinished_from(stream);
}

TEST(VtScannerTest, FindsWhereTheUnfinishedPartBegins) {
  struct Case {
    const char* name;
    std::string stream;
    std::size_t from;  // the stream's length when nothing is unfinished
  };
  // Offsets count bytes. In the title ended by ST, "x" is one byte and the sequence seven, so
  // nothing is left open at 8; without the final backslash the sequence may still be completed,
  // and the open part begins at its ESC, at 1. The bytes E0 80 are finished at once because E0
  // must be followed by A0 to BF, so no further input could make a character of them.
  const Case cases[] = {
      {"text", "plain text\r\n", 12},
      {"a control sequence cut short", "Q\x1b[3", 1},
      {"a lone ESC", "ab\x1b", 2},
      {"an escape with an intermediate", "\x1b(", 0},
      {"C0 controls inside a sequence", "x\x1b[1;2\x07", 1},
      {"a complete sequence", "Q\x1b[31mX", 7},
      {"a character cut short", "A\xe2\x96", 1},
      {"the lead byte alone", "A\xf0", 1},
      {"a character whole", "A\xe2\x96\x88", 4},
      {"bytes the decoder rejects at once", "A\xe0\x80", 3},
      {"a lead byte no character starts with", "A\xf8", 2},
      {"a stray continuation", "A\x80", 2},
      {"an OSC title cut short", "x\x1b]2;tit", 1},
      {"an OSC ended by BEL", "x\x1b]2;title\x07", 11},
      {"an OSC ended by ST", "x\x1b]2;t\x1b\\", 8},
      {"an OSC at the ESC of its ST", "x\x1b]2;t\x1b", 1},
      {"0x9C is UTF-8 in an OSC", "\x1b]2;\xe2\x9c", 0},
      {"BEL does not end a DCS", "\x1bPq\x07", 0},
      {"0x9C ends a DCS", "\x1bPq\x9c", 4},
      {"an APC cut short", "\x1b_Ga=T;AAAA", 0},
      {"CAN cancels a sequence",
       "a\x1b[\x18"
       "b",
       5},
      {"a C1 CSI inside an escape", "\x1b\x9b", 0},
  };
  for (const Case& c : cases) {
    std::optional<std::size_t> from = unfinished_part(c.stream);
    // Stops before the dereference below when the scanner can't name a place.
    ASSERT_TRUE(from) << c.name;
    EXPECT_EQ(*from, c.from) << c.name;
  }
}

TEST(VtScannerTest, ASequenceBegunInAnEarlierStreamCannotBeHeld) {
  VtScanner scanner;
  const std::string first = "\x1b]2;long title";
  EXPECT_FALSE(scanner.scan(first, 0));
  EXPECT_EQ(scanner.unfinished_from(first), 0u);
  // Fed as it came: the next stream continues it.
  scanner.new_stream();
  const std::string second = "still the title";
  EXPECT_FALSE(scanner.scan(second, 0));
  // The sequence began before this string, so no offset in it marks the start. That differs from
  // having nothing open, where the answer would be the string's length; amid_sequence() tells the
  // two apart.
  EXPECT_EQ(scanner.unfinished_from(second), std::nullopt);
  EXPECT_TRUE(scanner.amid_sequence());
}

TEST(VtScannerTest, SkipsTheRestOfASequenceCutShort) {
  struct Case {
    const char* name;
    std::string start, rest;
    std::optional<std::size_t> resume;  // in `rest`
  };
  // The offset is the first byte to scan normally again. BEL is at 4 and belongs to the string, so
  // scanning resumes at 5; the ESC of an ST is also at 4 but is left to be read, so it resumes at
  // 4. The control sequence ends with "m" at 3 and resumes at 4. No value means that all of the
  // rest still belongs to the sequence.
  const Case cases[] = {
      {"a string ended by BEL", "\x1b]52;c;QUFB", "QUFB\x07text", 5},
      {"a string ended by ST: its ESC is read anew", "\x1b]52;c;QUFB", "QUFB\x1b\\text", 4},
      {"a device control string", "\x1bPq#0", "!99~\x1b\\", 4},
      {"a control sequence, through its final byte", "\x1b[0000", "001mX", 4},
      {"a string that goes on", "\x1b]52;c;", "QUFBQUFB", std::nullopt},
      {"nothing amid", "done", "text", 0},
  };
  for (const Case& c : cases) {
    VtScanner scanner;
    EXPECT_FALSE(scanner.scan(c.start, 0)) << c.name;
    scanner.new_stream();
    EXPECT_EQ(scanner.skip_rest_of_sequence(c.rest, 0), c.resume) << c.name;
  }
}

TEST(VtScannerTest, StopsAtTheModeSettingsTheLibraryActsOn) {
  struct Case {
    const char* name;
    std::string stream;
    // When false, scan() must run through the whole stream without a stop, and the fields after
    // this one aren't looked at.
    bool found;
    bool sets_refused_mode = false;
    bool may_switch_screens = false;
    std::string rewritten = {};  // the setting with modes 40 and 2027 made harmless
  };
  // Modes 40 and 2027 are refused when set, whereas the screen switches are also reported on reset
  // and restore. The limit is 24 parameters: with 25 the same mode 40 causes no stop. The value
  // 65576 is 65536 + 40 and would pass for mode 40 if it were cut to 16 bits. In the rewritten
  // text a refused number becomes a single 0 and a control between its digits is kept, so "4\n0"
  // turns into "0\n".
  const Case cases[] = {
      {"mode 40 set", "ab\x1b[?40h", true, true, false, "\x1b[?0h"},
      {"mode 40 with leading zeros and another mode", "\x1b[?040;3h", true, true, false, "\x1b[?0;3h"},
      {"mode 40 after an empty parameter", "\x1b[?;40h", true, true, false, "\x1b[?;0h"},
      {"a control between its digits", "\x1b[?4\n0h", true, true, false, "\x1b[?0\nh"},
      {"mode 40 and a screen switch", "\x1b[?1049;40h", true, true, true, "\x1b[?1049;0h"},
      {"grapheme clustering", "\x1b[?2027;25h", true, true, false, "\x1b[?0;25h"},
      {"24 parameters", "\x1b[?40;1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23h", true, true, false,
       "\x1b[?0;1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23h"},
      {"the alternate screen", "\x1b[?1049h", true, false, true},
      {"the legacy switch reset", "\x1b[?47l", true, false, true},
      {"a screen switch restored", "\x1b[?1047r", true, false, true},
      {"mode 40 reset", "\x1b[?40l", false},
      {"grapheme clustering restored", "\x1b[?2027r", false},
      {"25 parameters", "\x1b[?40;1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;24h", false},
      {"a sub-parameter", "\x1b[?40:1h", false},
      {"an intermediate", "\x1b[?40$h", false},
      {"another marker", "\x1b[>40h", false},
      {"no private marker", "\x1b[40h", false},
      {"a value past 16 bits", "\x1b[?65576h", false},
      {"other private modes", "\x1b[?25l\x1b[?2004h", false},
  };
  for (const Case& c : cases) {
    VtScanner scanner;
    std::optional<VtScanner::Stop> setting = scanner.scan(c.stream, 0);
    ASSERT_EQ(setting.has_value(), c.found) << c.name;
    if (!setting) continue;
    EXPECT_EQ(setting->kind, VtScanner::Stop::Kind::ModeSetting) << c.name;
    // Holds because in every case with a stop the setting is the last thing in the stream.
    EXPECT_EQ(setting->end, c.stream.size()) << c.name;
    // The stop must begin at the ESC itself: for "ab" before the setting that is offset 2, and
    // text already shown stays out of it.
    EXPECT_EQ(c.stream.substr(setting->begin).find("\x1b["), 0u) << c.name;
    EXPECT_EQ(setting->sets_refused_mode, c.sets_refused_mode) << c.name;
    EXPECT_EQ(setting->may_switch_screens, c.may_switch_screens) << c.name;
    // The rewriting is asked for only when there is a refused mode to take out.
    if (c.sets_refused_mode) {
      EXPECT_EQ(scanner.without_refused_modes(c.stream, *setting), c.rewritten) << c.name;
    }
  }
}

std::string repeated(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// U+0301, a combining acute accent.
constexpr std::string_view acute = "\xcc\x81";

// Each stop as its kind and the bytes it covers, the scan going on as the
// Emulator's does; an uncounted cell is taken to hold `held` marks.
std::vector<std::pair<VtScanner::Stop::Kind, std::string>> stops_of(std::string_view stream, std::size_t held = 0) {
  std::vector<std::pair<VtScanner::Stop::Kind, std::string>> stops;
  VtScanner scanner;
  std::size_t from = 0;
  while (std::optional<VtScanner::Stop> stop = scanner.scan(stream, from)) {
    stops.emplace_back(stop->kind, std::string(stream.substr(stop->begin, stop->end - stop->begin)));
    // The count has to be given before scanning goes on, since it decides how many further marks
    // still fit the cell.
    if (stop->kind == VtScanner::Stop::Kind::UncountedMarks) scanner.count_marks(held);
    from = stop->end;
    // After this stop the scanner is still inside the string, so its remainder is skipped instead
    // of scanned. If no end is found, the scan resumes at the end of the stream and the loop
    // finishes.
    if (stop->kind == VtScanner::Stop::Kind::LongString) {
      from = scanner.skip_rest_of_sequence(stream, from).value_or(stream.size());
    }
  }
  return stops;
}

TEST(VtScannerTest, BoundsTheMarksThatJoinOneCell) {
  using Kind = VtScanner::Stop::Kind;
  using Stops = std::vector<std::pair<Kind, std::string>>;
  const std::string bound = repeated(acute, max_marks_per_cell);
  const std::string one_more = repeated(acute, 1);
  struct Case {
    const char* name;
    std::string stream;
    Stops stops;
    std::size_t held = 0;
  };
  // Excess marks in a row make one stop, so five accents too many are a single stop of ten bytes,
  // and a new character starts the count afresh. A control or a sequence may have moved the
  // cursor, so the scanner makes an empty stop to ask for the cell's count. With 3 marks already
  // held, a full bound of new ones is 3 too many. A lone lead byte isn't yet a mark and causes no
  // stop.
  const Case cases[] = {
      {"as many as the bound on each character", "e" + bound + "\xe4\xb8\x80" + bound, {}},
      {"past the bound", "e" + bound + repeated(acute, 5) + "x", {{Kind::ExcessMarks, repeated(acute, 5)}}},
      {"past the bound, with a character between",
       "e" + bound + one_more + "a" + bound + one_more,
       {{Kind::ExcessMarks, one_more}, {Kind::ExcessMarks, one_more}}},
      {"after a control: the cell is asked for", "e\r" + bound, {{Kind::UncountedMarks, ""}}},
      {"after a sequence, on a cell holding 3",
       "e\x1b[D" + bound,
       {{Kind::UncountedMarks, ""}, {Kind::ExcessMarks, repeated(acute, 3)}},
       3},
      {"a joiner is a mark too",
       "\xf0\x9f\x91\xa8" + repeated("\xe2\x80\x8d", max_marks_per_cell + 1),
       {{Kind::ExcessMarks, "\xe2\x80\x8d"}}},
      {"marks cut short at the end wait for the rest", "e" + bound + "\xcc", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(stops_of(c.stream, c.held), c.stops) << c.name;
}

TEST(VtScannerTest, StopsAnOscAtItsLimitButNoOtherString) {
  using Kind = VtScanner::Stop::Kind;
  // The first string holds this payload plus "52;c;" and so passes the limit. The second has 3 +
  // max_osc_bytes - 4 bytes between its introducer and BEL, one short of the limit, and runs
  // through. The device control string carries twice the payload without a stop.
  const std::string payload(max_osc_bytes, 'Q');
  EXPECT_EQ(stops_of("\x1b]52;c;" + payload), (std::vector<std::pair<Kind, std::string>>{{Kind::LongString, ""}}));
  EXPECT_TRUE(stops_of("\x1b]52;" + payload.substr(4) + "\x07").empty());
  EXPECT_TRUE(stops_of("\x1bP" + payload + payload + "\x1b\\").empty());
}

}  // namespace
}  // namespace brindlex
