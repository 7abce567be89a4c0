/*
 * Checks SHA-256 against known digests, including input with a zero byte inside, and token
 * comparison for equal and differing texts.
 */
#include <gtest/gtest.h>

#include "base/sha256.h"
#include "base/strings.h"
#include "base/token_compare.h"

namespace brindlex {
namespace {

TEST(Sha256Test, MatchesKnownDigests) {
  EXPECT_EQ(lower_hex(sha256("").value()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(lower_hex(sha256("abc").value()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Every byte counts, a zero byte included.
  EXPECT_NE(lower_hex(sha256(std::string("a\0b", 3)).value()), lower_hex(sha256("a").value()));
}

TEST(TokensEqualTest, EqualOnlyForTheSameBytes) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(tokens_equal(token, token));
  EXPECT_TRUE(tokens_equal("", ""));
  // Covers a change in the first and last character, one character less and more, an empty text
  // and other letter case. Both argument orders are tried, so a prefix must not match from either
  // side.
  for (std::string other :
       {std::string("1123456789abcdef0123456789abcdef"), std::string("0123456789abcdef0123456789abcdee"),
        token.substr(0, 31), token + "0", std::string(), std::string("0123456789ABCDEF0123456789abcdef")}) {
    EXPECT_FALSE(tokens_equal(other, token)) << other;
    EXPECT_FALSE(tokens_equal(token, other)) << other;
  }
}

}  // namespace
}  // namespace brindlex
