#include "base/debug_text.h"

#include <gtest/gtest.h>

namespace brindlex {
namespace {

TEST(DebugTextTest, QuotesTextsWithBackslashEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"bash", R"("bash")"},
      {"vim \"a\"\n", R"("vim \"a\"\n")"},
      {std::string("\\\t\r\0", 4), R"("\\\t\r\0")"},
      {"it's", R"("it's")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x7f \x01", R"("\u{7f} \u{1}")"},
      // Printable non-ASCII stays: é, 中, an emoji.
      {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\""},
      // Grapheme extenders: a combining acute accent, a variation selector.
      {"e\xcc\x81\xef\xb8\x8f", R"("e\u{301}\u{fe0f}")"},
      // Not printable: no-break space (Zs), soft hyphen and zero-width
      // joiner (Cf), line separator (Zl), private use (Co), unassigned (Cn).
      {"\xc2\xa0\xc2\xad\xe2\x80\x8d\xe2\x80\xa8\xee\x80\x80\xcd\xb8\xf4\x8f\xbf\xbf",
       R"("\u{a0}\u{ad}\u{200d}\u{2028}\u{e000}\u{378}\u{10ffff}")"},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(debug_quoted(text), quoted);
}

TEST(DebugTextTest, ShowsBytesThatAreNotUtf8InHex) {
  EXPECT_EQ(debug_quoted("/tmp/\xff\xe2\x82x\xed\xa0\x80"), R"("/tmp/\xFF\xE2\x82x\xED\xA0\x80")");
}

TEST(DebugTextTest, EscapesOnlyTheControlsOfATextForATerminal) {
  const std::pair<std::string, std::string> cases[] = {
      {"vim · notes", "vim · notes"},
      // Backslashes, quotes and printable non-ASCII stand as they are.
      {R"(a\b "c" 'd')", R"(a\b "c" 'd')"},
      {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\xc2\xa0", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\xc2\xa0"},
      // C0 (NUL, tab, line feed, ESC, US), DEL, C1 (first, CSI, last).
      {std::string("\0\t\n\x1b[2J\x1f", 8), R"(\u{0}\u{9}\u{a}\u{1b}[2J\u{1f})"},
      {"\x7f\xc2\x80\xc2\x9b"
       "2J\xc2\x9f",
       R"(\u{7f}\u{80}\u{9b}2J\u{9f})"},
      // Not UTF-8: a lone 0x9B byte (CSI to an 8-bit terminal), a cut
      // sequence, a surrogate.
      {"a\x9b"
       "2J\xe2\x82\xed\xa0\x80",
       R"(a\x9B2J\xE2\x82\xED\xA0\x80)"},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(escape_controls(text), escaped);
}

TEST(DebugTextTest, BuildsRecordsOptionalsAndLists) {
  const auto show_text = [](const std::string& text) { return debug_quoted(text); };
  EXPECT_EQ(DebugRecord("Running").finish(), "Running");
  EXPECT_EQ(DebugRecord("Exited").member("exit_code", debug_optional(std::optional<std::string>(), show_text)).finish(),
            "Exited { exit_code: None }");
  EXPECT_EQ(DebugRecord("R")
                .member("a", debug_optional(std::optional<std::string>("x"), show_text))
                .member("b", debug_list(std::vector<std::string>{"p", "q"}, show_text))
                .member("c", debug_list(std::vector<std::string>{}, show_text))
                .finish(),
            R"(R { a: Some("x"), b: ["p", "q"], c: [] })");
}

}  // namespace
}  // namespace brindlex
