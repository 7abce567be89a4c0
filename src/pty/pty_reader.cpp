#include "pty/pty_reader.h"

#include <unistd.h>

#include <cerrno>

namespace brindlex {

Result<std::size_t> PtyReader::read(std::span<char> buffer) {
  ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
  if (n < 0) return fail(Error::from_errno(errno));
  return static_cast<std::size_t>(n);
}

}  // namespace brindlex
