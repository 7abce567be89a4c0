#include "base/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace brindlex {

void UniqueFd::reset(int fd) {
  // Linux releases the descriptor even when close fails with EINTR, so
  // retrying could close a descriptor another thread has just been given.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<UniqueFd> UniqueFd::duplicate() const {
  int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail_errno("failed to duplicate descriptor", errno);
  return UniqueFd(copy);
}

}  // namespace brindlex
