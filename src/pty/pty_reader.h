// PtyReader: a reading duplicate of a pseudo-terminal master.
//
// Owned by the one thread that reads the child's output (the terminal's
// reader). The master is non-blocking (pty_pair.h), so both reads wait for
// output in poll, and read_unless_interrupted's wait a PtyInterrupt can end;
// neither hands its caller EAGAIN. Failures come back with their errno
// (`error().os_error()`) so the caller can retry EINTR and treat EIO, what
// Linux reports once no process holds the slave open, as the end.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/unique_fd.h"
#include "pty/pty_interrupt.h"

namespace brindlex {

class PtyReader {
 public:
  PtyReader() = default;
  explicit PtyReader(UniqueFd fd) : fd_(std::move(fd)) {}

  // Up to buffer.size() bytes, once at least one has come; 0 at end of
  // file.
  Result<std::size_t> read(std::span<char> buffer);
  // Like read(), but waits for output and `interrupt` together and reads
  // nothing (no count) once `interrupt` has fired, which wins when both are
  // ready: a holder of the slave that never closes it cannot keep this
  // waiting past the interrupt. poll's failures come back like read's.
  Result<std::optional<std::size_t>> read_unless_interrupted(std::span<char> buffer, const PtyInterrupt& interrupt);

  int fd() const { return fd_.get(); }

 private:
  // One read(2), which on the master fails EAGAIN while nothing is waiting.
  Result<std::size_t> read_now(std::span<char> buffer);

  UniqueFd fd_;
};

}  // namespace brindlex
