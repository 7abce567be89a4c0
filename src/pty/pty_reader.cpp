#include "pty/pty_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace brindlex {

Result<std::size_t> PtyReader::read(std::span<char> buffer) {
  ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
  if (n < 0) return fail(Error::from_errno(errno));
  return static_cast<std::size_t>(n);
}

Result<std::optional<std::size_t>> PtyReader::read_unless_interrupted(std::span<char> buffer,
                                                                     const ReadInterrupt& interrupt) {
  // Without a descriptor poll would wait on the interrupt alone; the read
  // reports the bad descriptor instead.
  if (interrupt.fd() >= 0 && fd_) {
    pollfd ready[2] = {{interrupt.fd(), POLLIN, 0}, {fd_.get(), POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) return fail(Error::from_errno(errno));
    if (ready[0].revents != 0) return std::optional<std::size_t>();
  }
  Result<std::size_t> count = read(buffer);
  if (!count) return fail(std::move(count).error());
  return std::optional<std::size_t>(*count);
}

}  // namespace brindlex
