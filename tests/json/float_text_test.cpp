/*
 * Checks the exact text format_float gives for doubles, from the smallest subnormal to the largest
 * finite value.
 */
#include "json/float_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace brindlex::json {
namespace {

// The layout changes with magnitude: 0.00001 is written out but 0.000001 becomes 1e-6, and 1e15 is
// written out but 1e16 is not. Whole numbers in the fixed layout end in .0, and zero keeps its
// sign.
TEST(FloatTextTest, WritesShortestDigitsInTheFixedOrExponentLayout) {
  const std::pair<double, std::string> cases[] = {
      {7.0, "7.0"},
      {80.0, "80.0"},
      {1.5, "1.5"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {0.001234, "0.001234"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1234567890123456.0, "1234567890123456.0"},
      {12345678901234567.0, "1.2345678901234568e16"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {1e300, "1e300"},
      {-2.5e-300, "-2.5e-300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_float(value), text);
}

}  // namespace
}  // namespace brindlex::json
