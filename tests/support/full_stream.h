// Test support: a pipe or stream socket filled to the brim, as the end of a
// reader that does not read, for tests of writers that must not wait.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/error.h"

namespace brindlex::testing {

// Writes to `fd` until not one more byte fits. O_NONBLOCK is set on its
// description meanwhile and taken back before the return, so that a later
// writer through it (a child that inherits it) blocks as usual.
inline Result<void> fill_to_the_brim(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail_errno("fcntl", errno);
  // Byte by byte at the end, so that not even a short line fits in.
  const std::string chunk(4096, 'x');
  int error = 0;
  for (std::size_t size : {chunk.size(), std::size_t{1}}) {
    while (::write(fd, chunk.data(), size) > 0) {
    }
    if (errno != EAGAIN) error = errno;
  }
  if (::fcntl(fd, F_SETFL, flags) != 0) return fail_errno("fcntl", errno);
  if (error != 0) return fail_errno("failed to fill to the brim", error);
  return {};
}

}  // namespace brindlex::testing
