#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace brindlex {
namespace {

TEST(ErrorTest, ShowsChainJoinedOutermostFirst) {
  Error error = Error("failed to fill whole buffer").context("invalid protocol JSON").context("request failed");
  EXPECT_EQ(error.message(), "request failed");
  EXPECT_EQ(error.to_string(), "request failed: invalid protocol JSON: failed to fill whole buffer");
}

TEST(ErrorTest, KeepsErrnoThroughContext) {
  Error error = Error::from_errno("failed to openpty", EPIPE);
  EXPECT_EQ(error.os_error(), EPIPE);
  EXPECT_EQ(error.to_string(), "failed to openpty: Broken pipe (os error 32)");
  EXPECT_EQ(std::move(error).context("outer").os_error(), EPIPE);
}

Result<int> half(int n) {
  if (n % 2) return fail("odd");
  return n / 2;
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  EXPECT_EQ(*half(4), 2);
  Result<int> odd = half(3);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().to_string(), "odd");
}

}  // namespace
}  // namespace brindlex
