#include "pty/read_interrupt.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace brindlex {

Result<ReadInterrupt> ReadInterrupt::create() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return fail_errno("failed to create the reader's interrupt", errno);
  return ReadInterrupt(std::make_shared<const UniqueFd>(std::move(fd)));
}

// The counter is never read, so the eventfd stays readable. A full counter
// (EAGAIN) is readable already.
void ReadInterrupt::fire() const {
  if (!fd_) return;
  const std::uint64_t one = 1;
  while (::write(fd_->get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace brindlex
