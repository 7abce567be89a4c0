#include "pty/pty_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace brindlex {

Result<std::size_t> PtyReader::read(std::span<char> buffer) {
  // An interrupt that never fires leaves the wait to the descriptor alone.
  ASSIGN_OR_RETURN(std::optional<std::size_t> count, read_unless_interrupted(buffer, PtyInterrupt()));
  return *count;
}

Result<std::optional<std::size_t>> PtyReader::read_unless_interrupted(std::span<char> buffer,
                                                                      const PtyInterrupt& interrupt) {
  for (;;) {
    // Without a descriptor the read reports the bad descriptor.
    if (fd_) {
      ASSIGN_OR_RETURN(PtyWait wait, wait_unless_interrupted(fd_.get(), POLLIN, interrupt));
      if (wait.interrupted) return std::optional<std::size_t>();
    }
    Result<std::size_t> count = read_now(buffer);
    // Readiness that went before the read: wait again.
    if (!count && count.error().os_error() == EAGAIN) continue;
    if (!count) return fail(std::move(count).error());
    return std::optional<std::size_t>(*count);
  }
}

Result<std::size_t> PtyReader::read_now(std::span<char> buffer) {
  ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
  if (n < 0) return fail(Error::from_errno(errno));
  return static_cast<std::size_t>(n);
}

}  // namespace brindlex
