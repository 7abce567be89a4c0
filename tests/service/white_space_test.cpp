#include "service/white_space.h"

#include <gtest/gtest.h>

namespace brindlex {
namespace {

TEST(BlankText, OnlyUnicodeWhiteSpaceIsBlank) {
  struct Case {
    std::string_view text;
    bool blank;
  };
  const Case cases[] = {
      {"", true},
      {" ", true},
      {"\t\n\v\f\r", true},
      {"\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000", true},
      {" sh ", false},
      {"\u200b", false},  // zero width space has no White_Space property
      {"\u180e", false},
      {"\xc2", false},        // truncated
      {"\xc0\xa0", false},    // overlong space
      {"\xed\xa0\x80", false} // surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(is_blank_text(c.text), c.blank) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace brindlex
