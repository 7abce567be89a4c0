/*
 * Checks how an error's text grows with each added context, that a system error number survives
 * this, and that the early-return macros pass a failure on. The small halving functions give the
 * macros something to fail on: half() refuses odd numbers, and its callers use each macro with and
 * without a context text.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/strings.h"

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
  // The system's own text and number follow the message; EPIPE is 32 on Linux.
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

Result<int> halve_twice(int n, bool with_context) {
  if (with_context) {
    ASSIGN_OR_RETURN(int once, half(n), "first halving");
    // The context is built from the first result, so the message for 6 names the 3 that could not
    // be halved.
    ASSIGN_OR_RETURN(int twice, half(once), cat("second halving of ", once));
    return twice;
  }
  ASSIGN_OR_RETURN(int once, half(n));
  ASSIGN_OR_RETURN(int twice, half(once));
  return twice;
}

Result<void> check_even(int n, bool with_context) {
  if (with_context) {
    // Only success matters here; the halved value is dropped.
    RETURN_IF_ERROR(half(n), "not even");
  } else {
    RETURN_IF_ERROR(half(n));
  }
  return {};
}

TEST(ErrorTest, ReturnsAFailureEarlyWithOrWithoutContext) {
  struct Case {
    int n;
    bool with_context;
    std::string halved;  // the value, or the error's text
    std::string checked;
  };
  // 6 separates the two functions: its first half is 3, so halve_twice fails on the second step
  // while check_even, which halves once, passes.
  const Case cases[] = {
      {8, false, "2", "ok"},    {8, true, "2", "ok"},
      {3, false, "odd", "odd"}, {3, true, "first halving: odd", "not even: odd"},
      {6, false, "odd", "ok"},  {6, true, "second halving of 3: odd", "ok"},
  };
  for (const Case& c : cases) {
    Result<int> halved = halve_twice(c.n, c.with_context);
    EXPECT_EQ(halved ? std::to_string(*halved) : halved.error().to_string(), c.halved) << c.n;
    Result<void> checked = check_even(c.n, c.with_context);
    EXPECT_EQ(checked ? "ok" : checked.error().to_string(), c.checked) << c.n;
  }
}

}  // namespace
}  // namespace brindlex
