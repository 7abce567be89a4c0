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

// Prints `line` and a newline on standard error in one write, so that the
// lines of several threads never interleave. For the daemon's own troubles.
void print_error_line(std::string_view line);

}  // namespace brindlex
