/*
 * Pins the encoder to known padded texts and the decoder to one accepted spelling per byte string,
 * with the exact error text for the refused ones.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace brindlex {
namespace {

TEST(Base64Test, EncodesWithPaddingAndDecodesBack) {
  const std::pair<std::string, std::string> cases[] = {{"", ""},        {"h", "aA=="},         {"hi", "aGk="},
                                                       {"abc", "YWJj"}, {"hello", "aGVsbG8="}, {"\xff\xfe", "//4="}};
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text).value(), bytes) << text;
  }
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<char>(i));
  // Cuts of 0 to 3 leave 256, 255, 254 and 253 bytes, so every remainder modulo 3, and with it
  // every padding length, is round-tripped.
  for (std::size_t cut = 0; cut < 4; ++cut) {
    const std::string bytes = every_byte.substr(cut);
    EXPECT_EQ(base64_decode(base64_encode(bytes)).value(), bytes);
  }
}

TEST(Base64Test, AcceptsOnlyTheCanonicalText) {
  // Spare bits in the last symbol must be zero: "8" is 60 (111100) and ends "hello", while "9" is
  // 61 (111101) and is refused. Messages give the symbol as its byte value, so "9" shows as 57.
  const std::pair<std::string, std::string> cases[] = {
      {"aGVsbG8", "Invalid padding"},
      {"aGk", "Invalid padding"},
      {"aG=", "Invalid padding"},
      {"aGVsbG9=", "Invalid last symbol 57, offset 6."},
      {"aB==", "Invalid last symbol 66, offset 1."},
      {"aG!sbG8=", "Invalid symbol 33, offset 2."},
      {"aGVs bG8=", "Invalid symbol 32, offset 4."},
      {"aGVsbG8=\n", "Invalid symbol 10, offset 8."},
      {"aGVsbG8=aGk=", "Invalid symbol 61, offset 7."},
      {"aGk==", "Invalid symbol 61, offset 3."},
      {"aA=a", "Invalid symbol 61, offset 2."},
      {"a===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"a", "Invalid input length: 1"},
      {"aGVsb", "Invalid input length: 5"},
  };
  for (const auto& [text, message] : cases) {
    auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().to_string(), message) << text;
  }
}

}  // namespace
}  // namespace brindlex
