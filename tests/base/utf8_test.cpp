/*
 * Checks UTF-8 handling from two sides: refusing malformed bytes with an exact message, and
 * replacing them with U+FFFD. The validity, repair, single-character and blank-text functions are
 * run over overlapping bad inputs such as surrogates and truncated sequences, so they have to
 * agree on what is malformed.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace brindlex {
namespace {

struct Utf8Case {
  std::string bytes;
  std::string error;  // empty: valid
  std::string lossy;
};

const std::string fffd = "\xEF\xBF\xBD";

TEST(Utf8Test, ChecksAndRepairsLikeTheUsualDecoder) {
  // The number of replacements follows the longest valid prefix. E2 82 could still begin a
  // character, so in `x E2 82 y` two bytes become one U+FFFD. In E0 80 80 the second byte already
  // rules out the lead byte, and the three bytes are replaced one by one. A valid prefix is called
  // incomplete when the input ends there, and invalid when a wrong byte follows.
  const Utf8Case cases[] = {
      {"", "", ""},
      {"plain \x7f", "", "plain \x7f"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"ab\xFF"
       "c",
       "invalid utf-8 sequence of 1 bytes from index 2", "ab" + fffd + "c"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0", fffd + fffd},
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0", fffd + fffd + fffd},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0", fffd + fffd + fffd},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0", fffd + fffd + fffd + fffd},
      {"x\xE2\x82y", "invalid utf-8 sequence of 2 bytes from index 1", "x" + fffd + "y"},
      {"\xF0\x9F\x98y", "invalid utf-8 sequence of 3 bytes from index 0", fffd + "y"},
      {"ok\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 2", "ok" + fffd},
      {"\xC3", "incomplete utf-8 byte sequence from index 0", fffd},
  };
  for (const Utf8Case& c : cases) {
    Result<void> checked = check_utf8(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.bytes;
    } else {
      ASSERT_FALSE(checked) << c.bytes;
      EXPECT_EQ(checked.error().to_string(), c.error);
    }
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.error;
  }
}

TEST(Utf8Test, ValidityIsStrict) {
  for (std::string_view good : {"", "plain", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"}) {
    EXPECT_TRUE(is_valid_utf8(good)) << good;
  }
  for (std::string_view bad :
       {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3", "\xe2\x82"}) {
    EXPECT_FALSE(is_valid_utf8(bad));
  }
}

TEST(Utf8Test, DecodesAndEncodesSingleCharacters) {
  for (const char32_t code_point : {U'\0', U'A', U'\u00e9', U'\u20ac', U'\U0001f600', U'\U0010ffff'}) {
    std::string bytes;
    append_utf8(bytes, code_point);
    // The added text shows that decoding stops after one character: U+20AC must report length 3,
    // not 7.
    const auto decoded = decode_utf8(bytes + "rest");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->code_point, code_point);
    EXPECT_EQ(decoded->length, bytes.size());
  }
  // Empty text is valid UTF-8 but holds no character to decode, so it is refused here.
  for (std::string_view bad : {"", "\x80", "\xc3", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(decode_utf8(bad));
  }
}

TEST(BlankText, OnlyUnicodeWhiteSpaceIsBlank) {
  struct Case {
    std::string_view text;
    bool blank;
  };
  // Blank means that the whole text decodes and holds nothing but white space, so the empty text
  // counts and malformed bytes do not.
  const Case cases[] = {
      {"", true},
      {" ", true},
      {"\t\n\v\f\r", true},
      {"\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000", true},
      {" sh ", false},
      {"\u200b", false},  // zero width space has no White_Space property
      {"\u180e", false},
      {"\xc2", false},         // truncated
      {"\xc0\xa0", false},     // overlong space
      {"\xed\xa0\x80", false}  // surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(is_blank_text(c.text), c.blank) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace brindlex
