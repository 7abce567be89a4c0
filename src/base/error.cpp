#include "base/error.h"

#include <unistd.h>

#include <cstring>

#include "base/file_system.h"
#include "base/strings.h"

namespace brindlex {

Error Error::from_errno(int errnum) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  Error error(cat(text, " (os error ", errnum, ")"));
  error.os_error_ = errnum;
  return error;
}

Error Error::from_errno(std::string_view context, int errnum) {
  return from_errno(errnum).context(std::string(context));
}

Error Error::context(std::string outer) && {
  chain_.insert(chain_.begin(), std::move(outer));
  return std::move(*this);
}

Error Error::context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

std::string Error::to_string() const {
  std::string text = chain_.front();
  for (std::size_t i = 1; i < chain_.size(); ++i) text.append(": ").append(chain_[i]);
  return text;
}

void print_error_line(std::string_view line) {
  std::string text = cat(line, '\n');
  // Nothing sensible is left to do when standard error itself fails.
  (void)write_all(STDERR_FILENO, text);
}

void print_error_line_without_waiting(std::string_view line) {
  std::string text = cat(line, '\n');
  (void)write_without_waiting(STDERR_FILENO, text);
}

}  // namespace brindlex
