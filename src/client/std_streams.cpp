/*
 * Writes a whole buffer to a descriptor, repeating after partial writes and after interruptions by
 * a signal.
 */
#include "client/std_streams.h"

#include <cerrno>

namespace brindlex {

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return fail(Error::from_errno(errno));
    if (written == 0) return fail("failed to write whole buffer");
    // A partial write leaves the tail for the next round.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace brindlex
