// The scanner that follows the library's parser: where the sequence or
// character a stream leaves unfinished begins, and the mode settings it
// stops at, which the library must not act on as the child wrote them.
#include "ghostty/vt_scanner.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brindlex {
namespace {

std::optional<std::size_t> unfinished_part(const std::string& stream) {
  VtScanner scanner;
  std::size_t from = 0;
  while (std::optional<VtScanner::ModeSetting> setting = scanner.scan(stream, from)) from = setting->end;
  return scanner.unfinished_from(stream);
}

TEST(VtScannerTest, FindsWhereTheUnfinishedPartBegins) {
  struct Case {
    const char* name;
    std::string stream;
    std::size_t from;  // the stream's length when nothing is unfinished
  };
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
  const std::string second = "still the title";
  EXPECT_FALSE(scanner.scan(second, 0));
  EXPECT_EQ(scanner.unfinished_from(second), std::nullopt);
  EXPECT_TRUE(scanner.amid_sequence());

  const std::string third = "end\x07then text";
  EXPECT_EQ(scanner.finish_sequence(third), 4u);
  EXPECT_FALSE(scanner.amid_sequence());
}

TEST(VtScannerTest, StopsAtTheModeSettingsTheLibraryActsOn) {
  struct Case {
    const char* name;
    std::string stream;
    bool found;
    bool permits_column_switch = false;
    bool may_switch_screens = false;
    std::string rewritten = {};  // the setting with mode 40 made harmless
  };
  const Case cases[] = {
      {"mode 40 set", "ab\x1b[?40h", true, true, false, "\x1b[?0h"},
      {"mode 40 with leading zeros and another mode", "\x1b[?040;3h", true, true, false, "\x1b[?0;3h"},
      {"mode 40 after an empty parameter", "\x1b[?;40h", true, true, false, "\x1b[?;0h"},
      {"a control between its digits", "\x1b[?4\n0h", true, true, false, "\x1b[?0\nh"},
      {"mode 40 and a screen switch", "\x1b[?1049;40h", true, true, true, "\x1b[?1049;0h"},
      {"24 parameters", "\x1b[?40;1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23h", true, true, false,
       "\x1b[?0;1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23h"},
      {"the alternate screen", "\x1b[?1049h", true, false, true},
      {"the legacy switch reset", "\x1b[?47l", true, false, true},
      {"a screen switch restored", "\x1b[?1047r", true, false, true},
      {"mode 40 reset", "\x1b[?40l", false},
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
    std::optional<VtScanner::ModeSetting> setting = scanner.scan(c.stream, 0);
    ASSERT_EQ(setting.has_value(), c.found) << c.name;
    if (!setting) continue;
    EXPECT_EQ(setting->end, c.stream.size()) << c.name;
    EXPECT_EQ(c.stream.substr(setting->begin).find("\x1b["), 0u) << c.name;
    EXPECT_EQ(setting->permits_column_switch, c.permits_column_switch) << c.name;
    EXPECT_EQ(setting->may_switch_screens, c.may_switch_screens) << c.name;
    if (c.permits_column_switch) {
      EXPECT_EQ(scanner.without_column_switch(c.stream, *setting), c.rewritten) << c.name;
    }
  }
}

}  // namespace
}  // namespace brindlex
