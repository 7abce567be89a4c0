// PtyReader: a reading duplicate of a pseudo-terminal master.
//
// Owned by the one thread that reads the child's output (the terminal's
// reader). Reads block. Failures come back with their errno
// (`error().os_error()`) so the caller can retry EINTR and treat EIO, what
// Linux reports once no process holds the slave open, as the end.
#pragma once

#include <cstddef>
#include <span>

#include "base/error.h"
#include "base/unique_fd.h"

namespace brindlex {

class PtyReader {
 public:
  PtyReader() = default;
  explicit PtyReader(UniqueFd fd) : fd_(std::move(fd)) {}

  // Up to buffer.size() bytes; 0 at end of file. EINTR is not retried.
  Result<std::size_t> read(std::span<char> buffer);

  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

}  // namespace brindlex
