// PtyInterrupt: a one-shot wake-up that ends a wait on a pseudo-terminal
// descriptor, a PtyReader's wait for output or a PtyWriter's wait for room,
// and wait_unless_interrupted, that wait.
//
// A terminal's stop holds one for each thread it must wake and that thread
// a copy; every copy names the same eventfd, closed with the last copy. Any
// thread may fire() it, any number of times; once fired it stays fired. A
// default-constructed one never fires, and a wait given it waits on the
// descriptor alone.
#pragma once

#include <memory>

#include "base/error.h"
#include "base/unique_fd.h"

namespace brindlex {

class PtyInterrupt {
 public:
  PtyInterrupt() = default;
  static Result<PtyInterrupt> create();

  void fire() const;

  // Readable once fired; -1 for one that never fires.
  int fd() const { return fd_ ? fd_->get() : -1; }

 private:
  explicit PtyInterrupt(std::shared_ptr<const UniqueFd> fd) : fd_(std::move(fd)) {}
  std::shared_ptr<const UniqueFd> fd_;
};

// How a wait ended: the interrupt fired, or `fd` reported `revents` (what
// was asked for, or a hang-up or an error).
struct PtyWait {
  bool interrupted = false;
  short revents = 0;
};

// Waits until `fd` reports one of `events`, a hang-up or an error, or
// `interrupt` fires, which wins when both are ready. EINTR is retried;
// poll's other failures come back with their errno.
Result<PtyWait> wait_unless_interrupted(int fd, short events, const PtyInterrupt& interrupt);

}  // namespace brindlex
