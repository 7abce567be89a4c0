// The table of code points that join the cell before them, held against
// the library that it was probed from: after a library upgrade,
// scripts/gen-zero-width-table makes it anew.
#include "ghostty/zero_width.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"
#include "ghostty/ghostty_api.h"

namespace brindlex {
namespace {

// Whether the library's cursor stays after a character followed by
// `code_point`, asked of the library itself, as the generator asks.
class CursorProbe {
 public:
  CursorProbe() { EXPECT_EQ(ghostty_terminal_new(nullptr, &terminal_, GhosttyTerminalOptions{80, 24, 0}), 0); }
  CursorProbe(const CursorProbe&) = delete;
  CursorProbe& operator=(const CursorProbe&) = delete;
  ~CursorProbe() { ghostty_terminal_free(terminal_); }

  bool joins(char32_t code_point) {
    std::string probe = "\ra";
    append_utf8(probe, code_point);
    ghostty_terminal_vt_write(terminal_, reinterpret_cast<const std::uint8_t*>(probe.data()), probe.size());
    std::uint16_t x = 0;
    EXPECT_EQ(ghostty_terminal_get(terminal_, GHOSTTY_TERMINAL_DATA_CURSOR_X, &x), 0);
    return x == 1;
  }

 private:
  GhosttyTerminal terminal_ = nullptr;
};

TEST(ZeroWidthTest, TheTableIsTheLibrarysOwn) {
  CursorProbe probe;
  std::vector<char32_t> differing;
  for (char32_t c = 0xA0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (probe.joins(c) != is_zero_width(c) && differing.size() < 20) differing.push_back(c);
  }
  EXPECT_TRUE(differing.empty()) << "first of them: U+" << std::hex << std::uppercase
                                 << (differing.empty() ? 0u : static_cast<unsigned>(differing.front()))
                                 << "; run scripts/gen-zero-width-table";
  EXPECT_FALSE(is_zero_width('a'));
  EXPECT_FALSE(is_zero_width(0x110000));
}

}  // namespace
}  // namespace brindlex
