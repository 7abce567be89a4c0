#include "base/error.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/strings.h"
#include "base/unique_fd.h"
#include "support/full_stream.h"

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

// Runs in a process of its own, whose first line makes the description
// that print_error_line keeps; ends with status 0 when every line went
// where it should, else with the reason on the standard error it started
// with.
void print_lines_while_standard_error_changes() {
  const UniqueFd report(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  auto fail_with = [&](const std::string& reason) {
    const std::string text = reason + "\n";
    (void)!::write(report.get(), text.data(), text.size());
    ::_exit(1);
  };
  // Whatever holds the writer up ends the process instead of the test.
  ::alarm(10);
  struct Pipe {
    UniqueFd read_end, write_end;
  };
  auto on_standard_error = [&] {
    int fds[2] = {-1, -1};
    // Only the read end is non-blocking, so that a line missing is told at once.
    if (::pipe2(fds, O_CLOEXEC) != 0 || ::fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0 ||
        ::dup2(fds[1], STDERR_FILENO) != STDERR_FILENO) {
      fail_with("no pipe");
    }
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  };
  auto expect_read = [&](const Pipe& pipe, const std::string& expected) {
    char back[64];
    const ssize_t got = ::read(pipe.read_end.get(), back, sizeof back);
    if (std::string(back, std::max<ssize_t>(got, 0)) != expected) fail_with("missing: " + expected);
  };

  const Pipe first = on_standard_error();
  print_error_line("first");
  expect_read(first, "first\n");

  rlimit saved{};
  if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) fail_with("no limit");
  const UniqueFd lowest_free(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const rlimit none_free{static_cast<rlim_t>(lowest_free.get()), saved.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &none_free) != 0) fail_with("no limit");
  print_error_line("no descriptor free");
  if (::setrlimit(RLIMIT_NOFILE, &saved) != 0) fail_with("no limit");
  expect_read(first, "no descriptor free\n");

  const Pipe second = on_standard_error();
  print_error_line("second");
  expect_read(second, "second\n");

  if (!testing::fill_to_the_brim(second.write_end.get())) fail_with("not filled");
  print_error_line("dropped");
  ::_exit(0);
}

// A fresh process (the death test's child runs the test program anew), as
// the description is kept for a process's life.
TEST(PrintErrorLineDeathTest, FollowsStandardErrorNeverWaitsAndNeedsNoFreeDescriptor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(print_lines_while_standard_error_changes(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brindlex
