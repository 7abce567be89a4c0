/*
 * Checks the form of the random hex text, that draws differ, and that a large buffer is filled to
 * its end.
 */
#include "base/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace brindlex {
namespace {

TEST(RandomTest, Hex128IsThirtyTwoLowercaseHexDigitsAndFresh) {
  std::set<std::string> drawn;
  for (int i = 0; i < 3; ++i) {
    const std::string hex = random_hex128();
    EXPECT_EQ(hex.size(), 32u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    drawn.insert(hex);
  }
  EXPECT_EQ(drawn.size(), 3u);
  EXPECT_NE(random_u64(), random_u64());
}

TEST(RandomTest, FillsTheWholeBuffer) {
  std::vector<std::uint8_t> bytes(1 << 20, 0);
  fill_random(bytes);
  // A fill that stopped early would leave zeros here; 4096 random bytes hold about 16, well below
  // the limit of 64.
  const auto tail = bytes.end() - 4096;
  EXPECT_LT(std::count(tail, bytes.end(), 0), 4096 / 64);  // 1 in 256 expected
}

}  // namespace
}  // namespace brindlex
