#include "pty/pty_interrupt.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace brindlex {

Result<PtyInterrupt> PtyInterrupt::create() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return fail_errno("failed to create the terminal's interrupt", errno);
  return PtyInterrupt(std::make_shared<const UniqueFd>(std::move(fd)));
}

// The counter is never read, so the eventfd stays readable. A full counter
// (EAGAIN) is readable already.
void PtyInterrupt::fire() const {
  if (!fd_) return;
  const std::uint64_t one = 1;
  while (::write(fd_->get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

Result<PtyWait> wait_unless_interrupted(int fd, short events, const PtyInterrupt& interrupt) {
  // A negative descriptor is skipped by poll, which is how an interrupt
  // that never fires takes no part.
  pollfd ready[2] = {{interrupt.fd(), POLLIN, 0}, {fd, events, 0}};
  for (;;) {
    if (::poll(ready, 2, -1) >= 0) break;
    if (errno != EINTR) return fail(Error::from_errno(errno));
  }
  if (ready[0].revents != 0) return PtyWait{.interrupted = true};
  return PtyWait{.revents = ready[1].revents};
}

}  // namespace brindlex
