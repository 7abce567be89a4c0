// Error values: a message with the chain of its causes, outermost first.
//
// Layers add what they were doing on the way up (`std::move(e).context(
// "failed to connect to /run/x")`), and users see the chain joined by ": ".
// A failure of a system call keeps its errno so callers can tell EPIPE
// from the rest.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"

namespace brindlex {

class Error {
 public:
  explicit Error(std::string message) : chain_{std::move(message)} {}

  // The platform's text of an errno: "Broken pipe (os error 32)".
  static Error from_errno(int errnum);
  // from_errno(errno) with a context: "failed to openpty: ...".
  static Error from_errno(std::string_view context, int errnum);

  // This error as the cause of a new one whose message is `outer`.
  Error context(std::string outer) &&;
  Error context(std::string outer) const&;

  const std::string& message() const { return chain_.front(); }
  // Messages from the outermost to the root cause, message() first.
  const std::vector<std::string>& chain() const { return chain_; }
  std::optional<int> os_error() const { return os_error_; }

  // The whole chain joined by ": ".
  std::string to_string() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
  std::optional<int> os_error_;
};

template <class T>
using Result = expected<T, Error>;

// `return fail("terminal 7 not found");`
inline unexpected<Error> fail(std::string message) { return unexpected<Error>(Error(std::move(message))); }
inline unexpected<Error> fail(Error error) { return unexpected<Error>(std::move(error)); }
// `return fail_errno("failed to openpty", errno);`
inline unexpected<Error> fail_errno(std::string_view context, int errnum) {
  return unexpected<Error>(Error::from_errno(context, errnum));
}

namespace detail {
inline Error with_context(Error error) { return error; }
inline Error with_context(Error error, std::string outer) { return std::move(error).context(std::move(outer)); }
}  // namespace detail

// In a function that returns a Result: returns the failure of `expr` (a
// Result of any type), with an optional message wrapped around it as its
// context. `RETURN_IF_ERROR(write_all(fd, text), "failed to write");`
#define RETURN_IF_ERROR(expr, ...)                                                                           \
  do {                                                                                                       \
    if (auto&& brindlex_result_ = (expr); !brindlex_result_) {                                               \
      return ::brindlex::fail(                                                                               \
          ::brindlex::detail::with_context(std::move(brindlex_result_).error() __VA_OPT__(, ) __VA_ARGS__)); \
    }                                                                                                        \
  } while (false)

// The same for a Result with a value, which then initialises `lhs`:
// `ASSIGN_OR_RETURN(UniqueFd file, open_file(path));`
#define ASSIGN_OR_RETURN(lhs, expr, ...) \
  BRINDLEX_ASSIGN_OR_RETURN_(BRINDLEX_CONCAT_(brindlex_result_, __LINE__), lhs, expr __VA_OPT__(, ) __VA_ARGS__)
#define BRINDLEX_ASSIGN_OR_RETURN_(result, lhs, expr, ...)                                                           \
  auto result = (expr);                                                                                              \
  if (!result) {                                                                                                     \
    return ::brindlex::fail(::brindlex::detail::with_context(std::move(result).error() __VA_OPT__(, ) __VA_ARGS__)); \
  }                                                                                                                  \
  lhs = std::move(*result)
#define BRINDLEX_CONCAT_(a, b) BRINDLEX_CONCAT_INNER_(a, b)
#define BRINDLEX_CONCAT_INNER_(a, b) a##b

// Prints `line` and a newline on standard error in one write, so that the
// lines of several threads never interleave, with write_without_waiting,
// so that no thread is held up by a standard error that nobody reads: a
// line that does not fit now is dropped. For the daemon's own troubles; a
// message that must not be lost is written otherwise. Any thread.
void print_error_line(std::string_view line);

// Opens the description of its own that print_error_line writes a pipe or
// a terminal on standard error through (reopen_without_waiting) and keeps
// it for the life of the process, so that a line still goes out once
// descriptors have run out. The first line does this too; a program that
// may run out of descriptors calls it at its start. The description serves
// while descriptor 2 leads to its file; once it leads elsewhere, every line
// opens one anew. Nothing happens when standard error needs none (a
// socket, a regular file) or one cannot be had.
void keep_error_line_stream();

}  // namespace brindlex
